// Running compiled templates: evaluation of pipelines, the built-in
// functions and the control structures.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <new>

#include "platform/view/detail/builtins.hpp"
#include "platform/view/detail/program.hpp"

namespace platform::view::detail {

namespace {

const Value kNil;

// A variable of a template's frame: `ref` points at the value, which is
// either `own` or something that lives for the whole render.
struct Slot {
  const Value* ref = &kNil;
  Value own;
};

constexpr int kMaxDepth = 200;

// An array of n values made in place when n is small: no allocation and no
// more constructions than needed on the render path.
template <class T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n) : n_(n) {
    p_ = n <= N ? reinterpret_cast<T*>(raw_) : std::allocator<T>().allocate(n);
    for (std::size_t i = 0; i < n; ++i) new (p_ + i) T;
  }
  ~SmallArray() {
    for (std::size_t i = 0; i < n_; ++i) p_[i].~T();
    if (n_ > N) std::allocator<T>().deallocate(p_, n_);
  }
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;
  T* data() { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }

 private:
  alignas(T) unsigned char raw_[N * sizeof(T)];
  T* p_;
  std::size_t n_;
};

// Room for up to N objects, each made the first time a frame reaches it
// and kept until the render ends: a render makes only as many as its
// deepest run of frames needs.
template <class T, int N>
class InPlace {
 public:
  InPlace() = default;
  ~InPlace() {
    for (int i = 0; i < built_; ++i) data()[i].~T();
  }
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  // The `n` objects from `at` on; `at + n` is at most N.
  [[gnu::always_inline]] T* At(int at, int n) {
    if (at + n > built_) [[unlikely]]
      Build(at + n);
    return data() + at;
  }

 private:
  [[gnu::noinline]] void Build(int upto) {
    for (; built_ < upto; ++built_) new (data() + built_) T;
  }
  T* data() { return std::launder(reinterpret_cast<T*>(raw_)); }
  alignas(T) unsigned char raw_[N * sizeof(T)];
  int built_ = 0;
};

// A value for handing to a user function without copying text.
Value Borrowed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return Value::Borrow(v.as_text());
    case Value::Kind::kHtml:
      return Value::BorrowHtml(v.as_text());
    default:
      return v;
  }
}

// The arguments of a user function, made in place: texts are lent, not
// copied.
class Lent {
 public:
  explicit Lent(std::span<const Value* const> av) : n_(av.size()) {
    p_ = n_ <= kInline ? reinterpret_cast<Value*>(raw_) : std::allocator<Value>().allocate(n_);
    for (std::size_t i = 0; i < n_; ++i) new (p_ + i) Value(Borrowed(*av[i]));
  }
  ~Lent() {
    for (std::size_t i = 0; i < n_; ++i) p_[i].~Value();
    if (n_ > kInline) std::allocator<Value>().deallocate(p_, n_);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  std::span<const Value> span() const { return {p_, n_}; }

 private:
  static constexpr std::size_t kInline = 4;
  alignas(Value) unsigned char raw_[kInline * sizeof(Value)];
  Value* p_;
  std::size_t n_;
};

// What each step of a render returns. After a failure the error is kept
// in the runner and every level returns at once:
// `if (Step().failed()) return kFailed;`.
class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  static constexpr Status Failure() {
    Status s;
    s.failed_ = true;
    return s;
  }
  constexpr bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};
constexpr Status kDone;
constexpr Status kFailed = Status::Failure();

constexpr std::size_t kOps = static_cast<std::size_t>(Op::kWithFieldWrite) + 1;

#ifdef __clang__
#define QM_NOCLONE  // clang neither inlines nor clones a function that takes label addresses
#else
#define QM_NOCLONE [[gnu::noclone]]
#endif

class Runner {
 public:
  Runner(const Program& prog, std::string& out, std::size_t expect)
      : prog_(prog), out_(out, expect) {}

  // The handler of each Op in the loop of Exec.
  std::span<const void* const> Handlers() {
    (void)Exec(nullptr, nullptr);
    return {handlers_, kOps * kTextClasses};
  }

  Error Run(const Compiled& t, const Value* dot, const Compiled* page) {
    page_ = page;
    root_ = dot;
    if (Call(t, dot).failed()) return err_;
    return {};
  }

  ~Runner() { keep_.clear(); }

 private:
  // What a with or a range keeps while its body runs.
  struct Local {
    Value tmp;                     // the value computed for it
    const Value* saved = nullptr;  // dot before it
    const Value* coll = nullptr;   // range: the collection
    std::size_t index = 0;         // range: the item's index
    const Value* item = nullptr;   // range over a list: the item
    const Value* last = nullptr;   // range over a list: its last item
    Map::const_iterator it;        // range over a map: the item
    // Range: the slots of the variables it sets ({{range $i, $a := .}}),
    // or -1.
    int index_slot = -1;
    int item_slot = -1;
    // A write that keeps its bytes: where they start in the output and how
    // many there are, or kNotKept when it did not write them in place.
    std::size_t kept_at = 0;
    std::size_t kept_len = 0;
  };
  static constexpr std::size_t kNotKept = SIZE_MAX;

  struct Frame {
    const Compiled* t;
    Slot* slots;
    int nslots;
    Local* locals;
  };

  // Where a call made inside Exec's own loop goes on when the callee ends.
  struct Return {
    const Step* next;
    const Value* dot;
    Frame frame;
  };

  // Fails the render at `line` of the template the failing step comes
  // from (the one whose handler set `at_`).
  Status Fail(int line, std::string msg) {
    const std::string& name = at_ ? *at_->tmpl : frame_.t->name;
    return Raise(Error(fmt::format("template: {}:{}: {}", name, line, msg)));
  }

  Status Call(const Compiled& t, const Value* dot) {
    if (t.err) return Raise(t.err);
    if (++depth_ > kMaxDepth) {
      --depth_;
      return Raise(Error(
          fmt::format("template: {}: exceeded maximum template depth ({})", t.name, kMaxDepth)));
    }
    const int n = t.src->nvars;
    const int nlocals = t.nlocals;
    Status status;
    if (slots_used_ + n <= kStackSlots && locals_used_ + nlocals <= kStackLocals) [[likely]] {
      // The frame's variables and locals come from the runner's own stack.
      // What a variable held in an earlier frame is dropped when the slot is
      // next bound, or when the render ends; only its reference is reset.
      Slot* slots = stack_slots_.At(slots_used_, n);
      slots[0].ref = dot;
      for (int i = 1; i < n; ++i) slots[i].ref = &kNil;
      slots_used_ += n;
      Local* locals = stack_locals_.At(locals_used_, nlocals);
      locals_used_ += nlocals;
      status = Enter(t, dot, slots, n, locals);
      slots_used_ -= n;
      locals_used_ -= nlocals;
    } else {
      SmallArray<Slot, 8> slots(static_cast<std::size_t>(n));
      SmallArray<Local, 4> locals(static_cast<std::size_t>(nlocals));
      slots[0].ref = dot;
      status = Enter(t, dot, slots.data(), n, locals.data());
    }
    --depth_;
    return status;
  }

  // Runs `t` in a frame of its own.
  [[gnu::always_inline]] Status Enter(const Compiled& t, const Value* dot, Slot* slots, int n,
                                      Local* locals) {
    const Frame saved = frame_;
    const Instr* const at = at_;  // the caller's step may fail after the call
    frame_ = Frame{&t, slots, n, locals};
    Status status = Exec(&t, dot);
    frame_ = saved;
    at_ = at;
    return status;
  }

// The jumps of Exec's loop: straight to the handler of the next step, or
// of the step this one's jump lands on.
#define QM_NEXT()       \
  do {                  \
    ++in;               \
    goto * in->handler; \
  } while (0)
#define QM_JUMP()       \
  do {                  \
    in += in->skip;     \
    goto * in->handler; \
  } while (0)
// A handler on the hot path, in one copy per text class (TextClassOf):
// each copy first writes the step's static text in as many whole blocks as
// its class says, with no loop and no test of the length, or for a long
// text in a loop of blocks, and then does what the step does.
// clang-format off
#define QM_HOT(name, ...)                          \
  name##_0: { __VA_ARGS__ }                        \
  name##_1: out_.AppendBlocks<1>(in->tp, in->tn);  \
  { __VA_ARGS__ }                                  \
  name##_2: out_.AppendBlocks<2>(in->tp, in->tn);  \
  { __VA_ARGS__ }                                  \
  name##_3: out_.AppendBlocks<3>(in->tp, in->tn);  \
  { __VA_ARGS__ }                                  \
  name##_n: out_.AppendPadded(in->tp, in->tn);     \
  { __VA_ARGS__ }
#define QM_HOT_ROW(name) {&&name##_0, &&name##_1, &&name##_2, &&name##_3, &&name##_n}
// A handler off the hot path: one copy, entered at `name##_entry` from
// another step (which writes the step's text first) and at `name` from the
// hot handlers that fall back to it, if any (which have written it).
#define QM_COLD(name, ...)                            \
  name##_entry: out_.AppendPadded(in->tp, in->tn);    \
  name: __attribute__((unused));                      \
  at_ = in->instr;                                    \
  { __VA_ARGS__ }
#define QM_COLD_ROW(name) \
  {&&name##_entry, &&name##_entry, &&name##_entry, &&name##_entry, &&name##_entry}
  // clang-format on

  // Runs a template's program in the current frame. A call whose argument
  // is dot or a variable runs in this same loop: its frame is pushed on the
  // runner's stack and the loop goes on in the callee's program, coming back
  // at its kEnd. Every instruction ends with its own jump to the next one,
  // straight to the handler the step names (a jump per kind of instruction,
  // which the processor predicts far better than one shared switch).
  //
  // With no template it only hands out its handlers, for StepHandlers: a
  // label's address is valid only in the copy of the function it was taken
  // in, so the function is never inlined or cloned.
  [[gnu::noinline]] QM_NOCLONE Status Exec(const Compiled* t, const Value* dot) {
    // The handlers of each Op, in the order of its enumerators, one per
    // text class.
    static const void* const kLabels[kOps][kTextClasses] = {
        QM_HOT_ROW(text),
        QM_COLD_ROW(write),
        QM_COLD_ROW(bind),
        QM_HOT_ROW(jump),
        QM_COLD_ROW(if_),
        QM_COLD_ROW(with_begin),
        QM_HOT_ROW(with_end),
        QM_COLD_ROW(range_begin),
        QM_HOT_ROW(range_next),
        QM_COLD_ROW(call),
        QM_HOT_ROW(end),
        QM_HOT_ROW(write_field),
        QM_HOT_ROW(write_field_html),
        QM_HOT_ROW(write_field_url),
        QM_HOT_ROW(write_dot),
        QM_HOT_ROW(if_field),
        QM_HOT_ROW(with_field),
        QM_HOT_ROW(call_var),
        QM_HOT_ROW(if_int_test),
        QM_COLD_ROW(inline_),
        QM_HOT_ROW(inline_var),
        QM_HOT_ROW(write_keep),
        QM_HOT_ROW(write_again),
        QM_HOT_ROW(if_field_write),
        QM_HOT_ROW(with_field_write),
    };
    static_assert(std::size(kLabels) == kOps);
    if (!t) [[unlikely]] {
      handlers_ = &kLabels[0][0];
      return kDone;
    }
    const Step* in = t->steps.data();
    const std::size_t base = returns_used_;
    bool taken = false;
    std::string_view text;
    std::int64_t ints[Pipe::kMaxDirectArgs];

    goto * in->handler;

    QM_HOT(text, QM_NEXT();)
    QM_HOT(write_field, {
      if (FieldText(*in, dot, text)) [[likely]] {
        in->write(out_, text);
        QM_NEXT();
      }
      goto write;
    })
    QM_HOT(write_field_html, {
      if (FieldText(*in, dot, text)) [[likely]] {
        HtmlEscapeText(out_, text);
        QM_NEXT();
      }
      goto write;
    })
    QM_HOT(write_field_url, {
      if (FieldText(*in, dot, text)) [[likely]] {
        UrlNormalizeInAttr(out_, text);
        QM_NEXT();
      }
      goto write;
    })
    QM_HOT(write_keep, {
      Local& l = frame_.locals[in->local];
      if (FieldText(*in, dot, text)) [[likely]] {
        const std::size_t at = out_.Written();
        in->write(out_, text);
        l.kept_at = at;
        l.kept_len = out_.Written() - at;
        QM_NEXT();
      }
      if (dot->kind() == Value::Kind::kMap) {
        // A map holds the same value at a key for the whole render too.
        at_ = in->instr;
        const std::size_t at = out_.Written();
        if (Write(*in->instr, dot).failed()) return kFailed;
        l.kept_at = at;
        l.kept_len = out_.Written() - at;
        QM_NEXT();
      }
      l.kept_len = kNotKept;
      goto write;
    })
    QM_HOT(write_again, {
      const Local& l = frame_.locals[in->local];
      if (l.kept_len != kNotKept) [[likely]] {
        out_.AppendWritten(l.kept_at, l.kept_len);
        QM_NEXT();
      }
      goto write;
    })
    QM_HOT(write_dot, {
      if (dot->kind() == Value::Kind::kText) [[likely]] {
        in->write(out_, dot->as_text());
        QM_NEXT();
      }
      goto write;
    })
    QM_COLD(write, {
      if (Write(*in->instr, dot).failed()) return kFailed;
      QM_NEXT();
    })
    QM_COLD(bind, {
      if (BindPipe(*in->instr, dot).failed()) return kFailed;
      QM_NEXT();
    })
    QM_HOT(jump, QM_JUMP();)
    QM_HOT(if_field, {
      if (FieldText(*in, dot, text)) [[likely]] {
        if (text.empty() != in->negated) QM_JUMP();
        QM_NEXT();
      }
      goto if_;
    })
    QM_HOT(if_field_write, {
      if (FieldText(*in, dot, text)) [[likely]] {
        if (!text.empty()) WriteFieldBody(in, text, in->skip == 3);
        QM_JUMP();
      }
      goto if_;
    })
    QM_HOT(with_field_write, {
      if (FieldText(*in, dot, text)) [[likely]] {
        if (!text.empty()) WriteFieldBody(in, text, true);  // the with end's text
        QM_JUMP();
      }
      goto with_begin;
    })
    QM_HOT(if_int_test, {
      if (IntArgs(*in->int_call, dot, ints)) [[likely]] {
        if (!in->int_call->test(ints)) QM_JUMP();
        QM_NEXT();
      }
      goto if_;
    })
    QM_COLD(if_, {
      if (Test(*in->instr, dot, taken).failed()) return kFailed;
      if (!taken) QM_JUMP();
      QM_NEXT();
    })
    QM_HOT(with_field, {
      if (FieldText(*in, dot, text)) [[likely]] {
        if (text.empty()) QM_JUMP();
        Local& l = frame_.locals[in->local];
        l.tmp.SetBorrow(text);
        l.saved = dot;
        dot = &l.tmp;
        QM_NEXT();
      }
      goto with_begin;
    })
    QM_COLD(with_begin, {
      const Value* now = dot;  // a copy, so that dot itself can stay in a register
      if (WithBegin(*in->instr, now, taken).failed()) return kFailed;
      dot = now;
      if (!taken) QM_JUMP();
      QM_NEXT();
    })
    QM_HOT(with_end, {
      dot = frame_.locals[in->local].saved;
      QM_NEXT();
    })
    QM_COLD(range_begin, {
      const Value* now = dot;
      if (RangeBegin(*in->instr, now, taken).failed()) return kFailed;
      dot = now;
      if (!taken) QM_JUMP();
      QM_NEXT();
    })
    QM_HOT(range_next, {
      const Value* now = dot;
      const bool again = RangeNext(*in, now);
      dot = now;
      if (again) QM_JUMP();
      QM_NEXT();
    })
    QM_HOT(call_var, {
      if (EnterInLoop(*in, dot)) [[likely]] {
        in = frame_.t->steps.data();
        goto * in->handler;
      }
      goto call;
    })
    QM_COLD(call, {
      if (CallAt(*in->instr, dot).failed()) return kFailed;
      QM_NEXT();
    })
    QM_HOT(inline_var, {
      StartInline(*in, dot, PlainArg(*in, dot));
      QM_NEXT();
    })
    QM_COLD(inline_, {
      const Value* now = dot;
      if (EvalInline(*in, now).failed()) return kFailed;
      dot = now;
      QM_NEXT();
    })
    QM_HOT(end, {
      if (returns_used_ == base) return kDone;
      LeaveInLoop(in, dot);
      goto * in->handler;
    })
#undef QM_COLD_ROW
#undef QM_COLD
#undef QM_HOT_ROW
#undef QM_HOT
#undef QM_JUMP
#undef QM_NEXT
  }

  // The text field of dot a step reads in place ({{.Title}} on a record
  // whose Title is a text member); false when it is not one.
  [[gnu::always_inline]] static bool FieldText(const Step& in, const Value* dot,
                                               std::string_view& text) {
    return dot->is_record() && in.field->Text(dot->as_record(), text);
  }

  // The body of a kIfFieldWrite or kWithFieldWrite, from the two steps
  // after it: the write's text, the field, and the text after the write
  // when `tail`.
  [[gnu::always_inline]] void WriteFieldBody(const Step* in, std::string_view text, bool tail) {
    out_.AppendPadded(in[1].tp, in[1].tn);
    in[1].write(out_, text);
    if (tail) out_.AppendPadded(in[2].tp, in[2].tn);
  }

  // Starts the callee of a kCallVar in Exec's own loop: pushes the place
  // to come back to and makes the callee's frame current, with its argument
  // as dot. False when the call must take the general path (the callee
  // failed to compile, the argument lives in this frame, a stack is full or
  // the depth limit is near); nothing has changed then.
  [[gnu::always_inline]] bool EnterInLoop(const Step& in, const Value*& dot) {
    const Compiled& callee = *in.callee;
    const Value* arg = PlainArg(in, dot);
    const int nslots = callee.src->nvars;
    if (callee.err || InFrame(arg) || returns_used_ == kStackReturns ||
        slots_used_ + nslots > kStackSlots || locals_used_ + callee.nlocals > kStackLocals ||
        depth_ >= kMaxDepth) {
      return false;
    }
    ++depth_;
    returns_[returns_used_++] = Return{&in + 1, dot, frame_};
    Slot* slots = stack_slots_.At(slots_used_, nslots);
    slots[0].ref = arg;
    for (int i = 1; i < nslots; ++i) slots[i].ref = &kNil;
    slots_used_ += nslots;
    Local* locals = stack_locals_.At(locals_used_, callee.nlocals);
    locals_used_ += callee.nlocals;
    frame_ = Frame{&callee, slots, nslots, locals};
    dot = arg;
    return true;
  }

  // The argument of a call that is dot or a variable, or none.
  [[gnu::always_inline]] const Value* PlainArg(const Step& in, const Value* dot) const {
    if (!in.pipe) return &kNil;
    const Arg& a = *in.pipe->operand;
    return a.kind == Arg::Kind::kDot ? dot : frame_.slots[a.slot].ref;
  }

  // Starts an inlined template whose argument is any pipeline.
  Status EvalInline(const Step& in, const Value*& dot) {
    Local& l = frame_.locals[in.local];
    l.tmp = Value();
    const Value* arg = nullptr;
    if (Eval(*in.pipe, dot, l.tmp, arg).failed()) return kFailed;
    StartInline(in, dot, arg);
    return kDone;
  }

  // Starts a template inlined into the current one, with `arg` as dot.
  [[gnu::always_inline]] void StartInline(const Step& in, const Value*& dot, const Value* arg) {
    frame_.locals[in.local].saved = dot;
    dot = arg;
  }

  // Back from a call EnterInLoop started: the caller's frame, dot and next
  // step.
  [[gnu::always_inline]] void LeaveInLoop(const Step*& next, const Value*& dot) {
    const Return& r = returns_[--returns_used_];
    slots_used_ -= frame_.nslots;
    locals_used_ -= frame_.t->nlocals;
    --depth_;
    frame_ = r.frame;
    dot = r.dot;
    next = r.next;
  }

  // The arguments of a kIfIntTest as integers; false when one is not an
  // integer (the function itself is called then, and says so).
  [[gnu::always_inline]] bool IntArgs(const IntCall& c, const Value* dot, std::int64_t* out) {
    switch (c.n) {
      case 1:
        return IntArg(c.args[0], dot, out[0]);
      case 2:
        return IntArg(c.args[0], dot, out[0]) && IntArg(c.args[1], dot, out[1]);
      default:
        for (std::uint32_t i = 0; i < c.n; ++i) {
          if (!IntArg(c.args[i], dot, out[i])) return false;
        }
        return true;
    }
  }

  [[gnu::always_inline]] bool IntArg(const IntCall::Operand& o, const Value* dot,
                                     std::int64_t& out) {
    using From = IntCall::Operand::From;
    if (o.from == From::kVar) [[likely]]  // the loop's $i, a length of $
      return IntOf(o, *frame_.slots[o.slot].ref, out);
    if (o.from == From::kDot) return IntOf(o, *dot, out);
    if (o.from == From::kConst) {
      out = o.value;
      return true;
    }
    return ChainIntArg(o, dot, out);
  }

  // An operand with fields after it ({{if gridsep .N 3}}).
  [[gnu::noinline]] bool ChainIntArg(const IntCall::Operand& o, const Value* dot,
                                     std::int64_t& out) {
    Value scratch;
    const Value* v = nullptr;
    return SimpleArg(*o.arg, dot, scratch, v) && IntOf(o, *v, out);
  }

  // The operand's value as the integer it stands for: itself, or its length
  // for (len X).
  [[gnu::always_inline]] static bool IntOf(const IntCall::Operand& o, const Value& v,
                                           std::int64_t& out) {
    if (!o.len) {
      if (!v.is_int()) return false;
      out = v.as_int();
      return true;
    }
    if (v.is_list()) [[likely]] {
      out = static_cast<std::int64_t>(v.as_list().size());
      return true;
    }
    std::size_t n;
    if (!LengthOf(v, n)) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }

  // The general paths of writes, conditions and withs. A step whose shape
  // has a fast form (one field of dot read in place) comes here only when
  // that read failed, so they do not try it again.
  Status Write(const Instr& in, const Value* dot) {
    Value tmp;
    const Value* res = nullptr;
    if (Eval(*in.pipe, dot, tmp, res).failed()) return kFailed;
    if (res->kind() == Value::Kind::kText) [[likely]] {
      in.write(out_, res->as_text());
    } else {
      WriteValue(out_, in.esc, in.write, *res);
    }
    return kDone;
  }

  Status BindPipe(const Instr& in, const Value* dot) {
    Value tmp;
    const Value* res = nullptr;
    if (Eval(*in.pipe, dot, tmp, res).failed()) return kFailed;
    Bind(in.pipe->decl[0], res, tmp, in.pipe->assign);
    return kDone;
  }

  // Evaluates an if's condition into `truth`.
  Status Test(const Instr& in, const Value* dot, bool& truth) {
    const Pipe& p = *in.pipe;
    Value tmp;
    const Value* res = nullptr;
    if (p.negated && p.decl.empty() && SimpleArg(*p.operand, dot, tmp, res)) {
      truth = !Truth(*res);
      return kDone;
    }
    if (Eval(p, dot, tmp, res).failed()) return kFailed;
    if (!p.decl.empty()) {
      Bind(p.decl[0], res, tmp, p.assign);
      res = frame_.slots[p.decl[0]].ref;
    }
    truth = Truth(*res);
    return kDone;
  }

  // Starts a with: when its value is true it becomes dot.
  Status WithBegin(const Instr& in, const Value*& dot, bool& taken) {
    const Pipe& p = *in.pipe;
    Local& l = frame_.locals[in.local];
    l.tmp = Value();
    const Value* res = nullptr;
    if (Eval(p, dot, l.tmp, res).failed()) return kFailed;
    if (!p.decl.empty()) {
      Bind(p.decl[0], res, l.tmp, p.assign);
      res = frame_.slots[p.decl[0]].ref;
    }
    taken = Truth(*res);
    if (taken) {
      l.saved = dot;
      dot = res;
    }
    return kDone;
  }

  // Starts a range: when the collection has items, the first becomes dot.
  Status RangeBegin(const Instr& in, const Value*& dot, bool& taken) {
    Local& l = frame_.locals[in.local];
    l.tmp = Value();
    const Value* coll = nullptr;
    if (Eval(*in.pipe, dot, l.tmp, coll).failed()) return kFailed;
    if (coll != &l.tmp && InFrame(coll)) {
      // A collection held by a variable of this frame is held here too, so
      // that assigning the variable inside the loop cannot free it. Anything
      // else lives for the whole render and is not touched (no shared count
      // to update on the hot path).
      l.tmp = *coll;
      coll = &l.tmp;
    }
    taken = false;
    switch (coll->kind()) {
      case Value::Kind::kNull:
        return kDone;
      case Value::Kind::kList: {
        const List& list = coll->as_list();
        if (list.empty()) return {};
        l.item = list.data();
        l.last = list.data() + list.size() - 1;
        break;
      }
      case Value::Kind::kMap:
        if (coll->as_map().empty()) return {};
        l.item = nullptr;
        l.it = coll->as_map().begin();
        break;
      default:
        return Fail(in.line, fmt::format("range can't iterate over {}", KindName(*coll)));
    }
    taken = true;
    l.coll = coll;
    l.saved = dot;
    l.index = 0;
    const auto& decl = in.pipe->decl;
    l.index_slot = decl.size() == 2 ? decl[0] : -1;
    l.item_slot = decl.empty() ? -1 : decl.back();
    dot = Item(l);
    return kDone;
  }

  // Moves a range on to its next item; false after the last one, when dot
  // is what it was before the range.
  [[gnu::always_inline]] bool RangeNext(const Step& in, const Value*& dot) {
    Local& l = frame_.locals[in.local];
    const bool more = l.item ? l.item++ != l.last : ++l.it != l.coll->as_map().end();
    if (!more) {
      dot = l.saved;
      return false;
    }
    ++l.index;
    dot = Item(l);
    return true;
  }

  // The current item of a range, with the loop's variables set to it.
  [[gnu::always_inline]] const Value* Item(Local& l) {
    const Value* item;
    if (l.item) {
      item = l.item;
      if (l.index_slot >= 0) {
        Slot& s = frame_.slots[l.index_slot];
        s.own.SetInt(static_cast<std::int64_t>(l.index));
        s.ref = &s.own;
      }
    } else {
      item = &l.it->second;
      if (l.index_slot >= 0) {
        Slot& s = frame_.slots[l.index_slot];
        s.own.SetBorrow(l.it->first);
        s.ref = &s.own;
      }
    }
    if (l.item_slot >= 0) frame_.slots[l.item_slot].ref = item;
    return item;
  }

  Status CallAt(const Instr& in, const Value* dot) {
    if (!in.callee) return Fail(in.line, fmt::format("no such template \"{}\"", in.name));
    Value tmp;
    const Value* arg = &kNil;
    if (in.pipe) {
      if (Eval(*in.pipe, dot, tmp, arg).failed()) return kFailed;
      if (arg == &tmp || InFrame(arg)) {
        // The callee's "$" must outlive this frame's variables changing.
        keep_.push_front(*arg);
        arg = &keep_.front();
      }
    }
    return Call(*in.callee, arg);
  }

  bool InFrame(const Value* p) const {
    return p >= &frame_.slots[0].own && p <= &frame_.slots[frame_.nslots - 1].own;
  }

  // Declares (:=) or assigns (=) a variable from a result.
  void Bind(int slot, const Value* res, Value& tmp, bool assign) {
    Slot& s = frame_.slots[slot];
    if (res == &tmp) {
      s.own = std::move(tmp);
      s.ref = &s.own;
    } else if (assign || InFrame(res)) {
      // Copies: a later assignment to the other variable, or the end of a
      // loop's value, must not change this one.
      Value copy = *res;
      s.own = std::move(copy);
      s.ref = &s.own;
    } else {
      s.ref = res;
    }
  }

  // Evaluates a simple pipeline without the general machinery. False when
  // it cannot (an error to report, or a chain through a computed record);
  // the caller then takes the general path, which says what went wrong.
  [[gnu::always_inline]] bool Simple(const Pipe& p, const Value* dot, Value& scratch,
                                     const Value*& res) {
    return SimpleArg(*p.operand, dot, scratch, res);
  }

  [[gnu::always_inline]] bool SimpleArg(const Arg& a, const Value* dot, Value& scratch,
                                        const Value*& res) {
    const Value* cur = a.kind == Arg::Kind::kDot   ? dot
                       : a.kind == Arg::Kind::kVar ? frame_.slots[a.slot].ref
                                                   : &a.constant;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
      const std::string& f = a.fields[i];
      switch (cur->kind()) {
        case Value::Kind::kMap: {
          const Map& m = cur->as_map();
          auto it = m.find(f);
          cur = it == m.end() ? &kNil : &it->second;
          break;
        }
        case Value::Kind::kRecord: {
          if (cur == &scratch) return false;
          std::string_view text;
          if (a.caches && a.caches[i].Text(cur->as_record(), text)) [[likely]] {
            scratch.SetBorrow(text);
          } else if (!ReadField(a, i, cur->as_record(), scratch)) {
            return false;
          }
          cur = &scratch;
          break;
        }
        default:
          return false;
      }
    }
    res = cur;
    return true;
  }

  [[gnu::always_inline]] Status Eval(const Pipe& p, const Value* dot, Value& scratch,
                                     const Value*& res) {
    if (p.simple && Simple(p, dot, scratch, res)) [[likely]]
      return kDone;
    if (p.direct_call) {
      bool done = false;
      Status s = DirectCall(p, dot, scratch, res, done);
      if (done) return s;
    }
    return Pipeline(p, dot, scratch, res);
  }

  // Calls a registered function whose arguments are plain operands or
  // their lengths, filling the lent arguments in place. `done` stays false
  // when an argument cannot be read this way (the general path then says
  // what is wrong); the function has not been called then.
  Status DirectCall(const Pipe& p, const Value* dot, Value& scratch, const Value*& res,
                    bool& done) {
    const Cmd& c = p.cmds[0];
    const std::size_t n = c.args.size() - 1;
    alignas(Value) unsigned char raw[Pipe::kMaxDirectArgs * sizeof(Value)];
    Value* lent = reinterpret_cast<Value*>(raw);
    // Which arguments hold a value of their own, made for this call.
    bool local[Pipe::kMaxDirectArgs];
    std::size_t made = 0;
    struct Drop {
      Value* v;
      std::size_t& n;
      ~Drop() {
        for (std::size_t i = 0; i < n; ++i) v[i].~Value();
      }
    } drop{lent, made};
    for (std::size_t i = 0; i < n; ++i) {
      const Arg& a = c.args[i + 1];
      Value* slot = new (lent + i) Value;
      ++made;
      const Value* v = nullptr;
      if (a.len_of) {
        if (!SimpleArg(*a.len_of, dot, *slot, v)) return kDone;
        std::size_t len;
        if (!LengthOf(*v, len)) return kDone;  // the general path reports it
        slot->SetInt(static_cast<std::int64_t>(len));
        local[i] = false;
        continue;
      }
      if (!SimpleArg(a, dot, *slot, v)) return kDone;
      local[i] = v == slot;
      if (!local[i]) {
        switch (v->kind()) {
          case Value::Kind::kText:
            slot->SetBorrow(v->as_text());
            break;
          case Value::Kind::kHtml:
            slot->SetBorrowHtml(v->as_text());
            break;
          default:
            // The slot is still empty: made as a copy in place.
            slot->~Value();
            new (slot) Value(*v);
            break;
        }
      }
    }
    done = true;
    const Arg& fn = c.args[0];
    const Func& f = prog_.funcs[fn.func - kBuiltinCount].fn;
    Result<Value> r = f(std::span<const Value>(lent, n));
    if (!r) return Fail(p.line, fmt::format("error calling {}: {}", fn.name, r.error().Text()));
    if (scratch.is_null()) [[likely]] {
      new (&scratch) Value(std::move(*r));  // a null value holds nothing to drop
    } else {
      scratch = std::move(*r);
    }
    res = &scratch;
    if (scratch.kind() == Value::Kind::kText || scratch.kind() == Value::Kind::kHtml) {
      // A text handed back from an argument made for this call gets its own
      // copy.
      std::string_view rt = scratch.as_text();
      for (std::size_t i = 0; i < n && !rt.empty(); ++i) {
        const Value& a = lent[i];
        if (!local[i] || (a.kind() != Value::Kind::kText && a.kind() != Value::Kind::kHtml)) {
          continue;
        }
        std::string_view at = a.as_text();
        if (rt.data() >= at.data() && rt.data() < at.data() + at.size()) {
          std::string copy(rt);
          scratch = scratch.kind() == Value::Kind::kHtml ? Value(Html{std::move(copy)})
                                                         : Value(std::move(copy));
          break;
        }
      }
    }
    return kDone;
  }

  // Evaluates a pipeline. `res` points at the result: `scratch` or a value
  // that lives for the whole render.
  Status Pipeline(const Pipe& p, const Value* dot, Value& scratch, const Value*& res) {
    if (p.cmds.size() == 1) return Command(p, p.cmds[0], dot, nullptr, scratch, res);
    Value buf[2];
    const Value* prev = nullptr;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value& b = buf[i % 2];
      b = Value();
      const Value* r = nullptr;
      if (Command(p, p.cmds[i], dot, prev, b, r).failed()) return kFailed;
      prev = r;
    }
    if (prev == &buf[0] || prev == &buf[1]) {
      scratch = std::move(*const_cast<Value*>(prev));
      res = &scratch;
    } else {
      res = prev;
    }
    return kDone;
  }

  [[gnu::always_inline]] Status Command(const Pipe& p, const Cmd& c, const Value* dot,
                                        const Value* piped, Value& scratch, const Value*& res) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::Kind::kFunc && first.fields.empty()) {
      return CallFunc(p, first, c.args.data() + 1, c.args.size() - 1, dot, piped, scratch, res);
    }
    if (c.args.size() > 1 || piped) {
      return Fail(p.line, "can't give an argument to a non-function");
    }
    return Operand(p, first, dot, scratch, res);
  }

  Status Operand(const Pipe& p, const Arg& a, const Value* dot, Value& scratch, const Value*& res) {
    const Value* cur = nullptr;
    switch (a.kind) {
      case Arg::Kind::kDot:
        cur = dot;
        break;
      case Arg::Kind::kVar:
        cur = frame_.slots[a.slot].ref;
        break;
      case Arg::Kind::kConst:
        cur = &a.constant;
        break;
      case Arg::Kind::kPipe:
        if (Pipeline(*a.pipe, dot, scratch, cur).failed()) return kFailed;
        break;
      case Arg::Kind::kFunc:
        if (CallFunc(p, a, nullptr, 0, dot, nullptr, scratch, cur).failed()) return kFailed;
        break;
    }
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
      if (Field(p, a, i, cur, scratch).failed()) return kFailed;
    }
    res = cur;
    return kDone;
  }

  // Reads field `i` of the chain of `a` from a record.
  static bool ReadField(const Arg& a, std::size_t i, const Record& r, Value& out) {
    if (a.caches) return a.caches[i].Get(r, a.fields[i], out);
    return r.Field(a.fields[i], out);
  }

  [[gnu::always_inline]] Status Field(const Pipe& p, const Arg& a, std::size_t i, const Value*& cur,
                                      Value& scratch) {
    const std::string& name = a.fields[i];
    switch (cur->kind()) {
      case Value::Kind::kMap: {
        const Map& m = cur->as_map();
        auto it = m.find(name);
        cur = it == m.end() ? &kNil : &it->second;
        return kDone;
      }
      case Value::Kind::kRecord: {
        if (cur != &scratch) {
          if (!ReadField(a, i, cur->as_record(), scratch)) {
            return Fail(p.line, fmt::format("can't evaluate field {} in record", name));
          }
          cur = &scratch;
          return kDone;
        }
        Value got;
        if (!ReadField(a, i, cur->as_record(), got)) {
          return Fail(p.line, fmt::format("can't evaluate field {} in record", name));
        }
        keep_.push_front(std::move(scratch));  // `got` may borrow from it
        scratch = std::move(got);
        return kDone;
      }
      case Value::Kind::kTime: {
        const Time& t = cur->as_time();
        int v;
        if (name == "Year") {
          v = t.Year;
        } else if (name == "Month") {
          v = t.Month;
        } else if (name == "Day") {
          v = t.Day;
        } else if (name == "Hour") {
          v = t.Hour;
        } else if (name == "Minute") {
          v = t.Minute;
        } else if (name == "Second") {
          v = t.Second;
        } else {
          return Fail(p.line, fmt::format("can't evaluate field {} in time", name));
        }
        scratch.SetInt(v);
        cur = &scratch;
        return kDone;
      }
      default:
        return Fail(p.line, fmt::format("can't evaluate field {} in {}", name, KindName(*cur)));
    }
  }

  // Moves a result that points into a local buffer into `scratch`.
  static const Value* Settle(const Value* r, Value* lo, Value* hi, Value& scratch) {
    if (r >= lo && r < hi) {
      scratch = std::move(*const_cast<Value*>(r));
      return &scratch;
    }
    return r;
  }

  Status CallFunc(const Pipe& p, const Arg& fn, const Arg* args, std::size_t nargs,
                  const Value* dot, const Value* piped, Value& scratch, const Value*& res) {
    std::size_t total = nargs + (piped ? 1 : 0);
    if (fn.func < 0) return Fail(p.line, fmt::format("function \"{}\" not defined", fn.name));
    SmallArray<Value, 4> bufs(nargs);
    SmallArray<const Value*, 4> argvs(total);
    Value* buf = bufs.data();
    const Value** argv = argvs.data();
    // and/or evaluate their arguments only as far as needed.
    if (fn.func == kAnd || fn.func == kOr) {
      if (total == 0) return Fail(p.line, fmt::format("{} needs at least one argument", fn.name));
      const Value* last = nullptr;
      for (std::size_t i = 0; i < total; ++i) {
        if (i < nargs) {
          if (Operand(p, args[i], dot, buf[i], last).failed()) return kFailed;
        } else {
          last = piped;
        }
        bool t = Truth(*last);
        if ((fn.func == kAnd && !t) || (fn.func == kOr && t)) break;
      }
      res = Settle(last, buf, buf + nargs, scratch);
      return kDone;
    }
    for (std::size_t i = 0; i < nargs; ++i) {
      if (Operand(p, args[i], dot, buf[i], argv[i]).failed()) return kFailed;
    }
    if (piped) argv[nargs] = piped;
    std::span<const Value* const> av(argv, total);
    if (fn.func >= kBuiltinCount) return CallUser(p, fn, av, buf, nargs, scratch, res);
    if (fn.func == kEmbed) return Embed(p, fn, av, scratch, res);
    Result<const Value*> r = CallBuiltin(fn.func, fn.name, av, scratch);
    if (!r) return Fail(p.line, r.error().Text());
    res = Settle(*r, buf, buf + nargs, scratch);
    return kDone;
  }

  // Calls a registered function; `buf` holds the `nbuf` arguments computed
  // for the call, and a piped value comes last.
  Status CallUser(const Pipe& p, const Arg& fn, std::span<const Value* const> av, const Value* buf,
                  std::size_t nbuf, Value& scratch, const Value*& res) {
    Lent views(av);
    const Func& f = prog_.funcs[fn.func - kBuiltinCount].fn;
    Result<Value> r = f(views.span());
    if (!r) return Fail(p.line, fmt::format("error calling {}: {}", fn.name, r.error().Text()));
    scratch = std::move(*r);
    res = &scratch;
    if (scratch.kind() == Value::Kind::kText || scratch.kind() == Value::Kind::kHtml) {
      OwnLentText(av, buf, nbuf, scratch);
    }
    return kDone;
  }

  // A function may hand back the text of an argument it was lent; when that
  // argument lives only in this call (computed into `buf`, or piped in), the
  // result gets its own copy.
  static void OwnLentText(std::span<const Value* const> av, const Value* buf, std::size_t nbuf,
                          Value& result) {
    std::string_view rt = result.as_text();
    if (rt.empty()) return;
    for (std::size_t i = 0; i < av.size(); ++i) {
      const Value& a = *av[i];
      bool local = i == nbuf || av[i] == buf + i;  // piped values may be temporaries
      if (!local || (a.kind() != Value::Kind::kText && a.kind() != Value::Kind::kHtml)) continue;
      std::string_view at = a.as_text();
      if (rt.data() >= at.data() && rt.data() < at.data() + at.size()) {
        std::string copy(rt);
        result = result.kind() == Value::Kind::kHtml ? Value(Html{std::move(copy)})
                                                     : Value(std::move(copy));
        return;
      }
    }
  }

  // Inside a layout, runs the page in its place; elsewhere yields a text.
  Status Embed(const Pipe& p, const Arg& fn, std::span<const Value* const> av, Value& scratch,
               const Value*& res) {
    if (!av.empty()) {
      return Fail(p.line, fmt::format("wrong number of arguments for {}: want 0 got {}", fn.name,
                                      av.size()));
    }
    if (!page_) {
      scratch = Value("layout called unexpectedly.");
      res = &scratch;
      return kDone;
    }
    const Compiled* page = page_;
    page_ = nullptr;  // the page itself has no layout around it
    Status status = Call(*page, root_);
    page_ = page;
    if (status.failed()) return kFailed;
    res = &kNil;
    return kDone;
  }

  // A failure ends the render: its error is kept here and every level
  // returns at once.
  [[gnu::noinline]] Status Raise(Error e) {
    err_ = std::move(e);
    return kFailed;
  }

  const Program& prog_;
  Error err_;
  Sink out_;
  const Compiled* page_ = nullptr;
  Frame frame_{nullptr, nullptr, 0, nullptr};
  // The instruction of the step off the hot path that runs now: only those
  // can fail, and messages name its template.
  const Instr* at_ = nullptr;
  int depth_ = 0;
  // Variables and locals of the frames, in stack order, made only as far as
  // a render reaches (so unused room costs stack space only); a frame that
  // does not fit takes its own.
  static constexpr int kStackSlots = 16;
  static constexpr int kStackLocals = 24;
  InPlace<Slot, kStackSlots> stack_slots_;
  InPlace<Local, kStackLocals> stack_locals_;
  int slots_used_ = 0;
  int locals_used_ = 0;
  static constexpr std::size_t kStackReturns = 32;
  Return returns_[kStackReturns];
  std::size_t returns_used_ = 0;
  std::forward_list<Value> keep_;  // values that must live until the render ends
  const Value* root_ = nullptr;
  const void* const* handlers_ = nullptr;
};

#undef QM_NOCLONE

}  // namespace

std::span<const void* const> StepHandlers() {
  static const std::span<const void* const> handlers = [] {
    const Program prog;
    std::string scratch;
    return Runner(prog, scratch, 0).Handlers();
  }();
  return handlers;
}

FieldCache::~FieldCache() {
  const Entry* e = head_.load(std::memory_order_acquire);
  while (e) {
    const Entry* next = e->next;
    delete e;
    e = next;
  }
}

int FieldCache::Index(const Record& r, std::string_view name) const {
  const std::type_info* type = &typeid(r);
  const Entry* head = head_.load(std::memory_order_acquire);
  for (const Entry* e = head; e; e = e->next) {
    if (e->type == type) return e->index;
  }
  int index = r.FieldIndex(name);
  if (!first_claimed_.exchange(true, std::memory_order_relaxed)) {
    const std::ptrdiff_t offset = r.TextFieldOffset(name);
    first_index_.store(index, std::memory_order_relaxed);
    first_offset_.store(offset, std::memory_order_relaxed);
    first_type_.store(type, std::memory_order_release);
    if (offset >= 0) text_type_.store(type, std::memory_order_release);
    return index;
  }
  if (count_.fetch_add(1, std::memory_order_relaxed) >= kMaxTypes) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    return index;
  }
  auto* e = new Entry{type, index, head};
  // Another render may have added an entry meanwhile: the new one goes in
  // front of whatever is there now (a type remembered twice does no harm).
  while (
      !head_.compare_exchange_weak(head, e, std::memory_order_release, std::memory_order_acquire)) {
    e->next = head;
  }
  return index;
}

bool FieldCache::Get(const Record& r, std::string_view name, Value& out) const {
  // The common case: the record type met first at this field.
  const std::type_info* type = &typeid(r);
  int index = first_type_.load(std::memory_order_acquire) == type
                  ? first_index_.load(std::memory_order_relaxed)
                  : Index(r, name);
  if (index >= 0 && r.FieldAt(index, out)) return true;
  return r.Field(name, out);
}

Error Execute(const Program& prog, const Compiled& t, const Value& data, const Compiled* page,
              std::string& out, std::size_t expect) {
  Runner r(prog, out, expect);
  return r.Run(t, &data, page);
}

}  // namespace platform::view::detail
