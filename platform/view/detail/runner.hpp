#pragma once

// Private to platform/view: the runner of compiled templates. Its threaded
// loop (Exec, in exec.cpp) and the evaluator of pipelines, fields and calls
// (eval.cpp) are two halves of one class; the helpers both halves inline,
// and those the loop inlines on its hot path, are defined here.
// Nothing outside this folder includes it.

#include <cstdint>
#include <forward_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "platform/view/detail/builtins.hpp"
#include "platform/view/detail/program.hpp"

namespace platform::view::detail {

// The value of a missing variable, field or argument.
inline const Value kNil;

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
  Status Fail(int line, std::string msg);

  Status Call(const Compiled& t, const Value* dot);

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
  [[gnu::noinline]] QM_NOCLONE Status Exec(const Compiled* t, const Value* dot);

  // The text field of dot a step reads in place ({{.Title}} on a record
  // whose Title is a text member); false when it is not one.
  [[gnu::always_inline]] static bool FieldText(const Step& in, const Value* dot,
                                               std::string_view& text) {
    return dot->is_record() && in.field->Text(dot->as_record(), text);
  }

  // Writes `text`, which `field` has just read in place from dot's record,
  // as `write` does: the bytes the record keeps for it when it keeps form
  // `form` of this very text, else escaped now.
  [[gnu::always_inline]] void WriteFieldText(const FieldCache& field, const Value* dot,
                                             KeptEscape::Form form, TextEscaper write,
                                             std::string_view text) {
    std::string_view kept;
    const KeptEscape* k = field.Kept(dot->as_record());
    if (k && k->Get(form, text, kept)) {
      out_.append(kept);
    } else {
      write(out_, text);
    }
  }

  // The body of a kIfFieldWrite or kWithFieldWrite, from the two steps
  // after it: the write's text, the field, and the text after the write
  // when `tail`.
  [[gnu::always_inline]] void WriteFieldBody(const Step* in, const Value* dot,
                                             std::string_view text, bool tail) {
    out_.AppendPadded(in[1].tp, in[1].tn);
    WriteFieldText(*in->field, dot, in[1].form, in[1].write, text);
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
  [[gnu::always_inline]] Status EvalInline(const Step& in, const Value*& dot);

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
                                     std::int64_t& out);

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
  Status Write(const Instr& in, const Value* dot);

  [[gnu::always_inline]] Status BindPipe(const Instr& in, const Value* dot);

  // Evaluates an if's condition into `truth`.
  Status Test(const Instr& in, const Value* dot, bool& truth);

  // Starts a with: when its value is true it becomes dot.
  [[gnu::always_inline]] Status WithBegin(const Instr& in, const Value*& dot, bool& taken);

  // Starts a range: when the collection has items, the first becomes dot.
  Status RangeBegin(const Instr& in, const Value*& dot, bool& taken);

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

  Status CallAt(const Instr& in, const Value* dot);

  bool InFrame(const Value* p) const {
    return p >= &frame_.slots[0].own && p <= &frame_.slots[frame_.nslots - 1].own;
  }

  // Declares (:=) or assigns (=) a variable from a result.
  void Bind(int slot, const Value* res, Value& tmp, bool assign);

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
  Status DirectCall(const Pipe& p, const Value* dot, Value& scratch, const Value*& res, bool& done);

  // Evaluates a pipeline. `res` points at the result: `scratch` or a value
  // that lives for the whole render.
  Status Pipeline(const Pipe& p, const Value* dot, Value& scratch, const Value*& res);

  [[gnu::always_inline]] Status Command(const Pipe& p, const Cmd& c, const Value* dot,
                                        const Value* piped, Value& scratch, const Value*& res);

  Status Operand(const Pipe& p, const Arg& a, const Value* dot, Value& scratch, const Value*& res);

  // Reads field `i` of the chain of `a` from a record.
  static bool ReadField(const Arg& a, std::size_t i, const Record& r, Value& out);

  [[gnu::always_inline]] Status Field(const Pipe& p, const Arg& a, std::size_t i, const Value*& cur,
                                      Value& scratch);

  // Moves a result that points into a local buffer into `scratch`.
  static const Value* Settle(const Value* r, Value* lo, Value* hi, Value& scratch);

  Status CallFunc(const Pipe& p, const Arg& fn, const Arg* args, std::size_t nargs,
                  const Value* dot, const Value* piped, Value& scratch, const Value*& res);

  // Calls a registered function; `buf` holds the `nbuf` arguments computed
  // for the call, and a piped value comes last.
  Status CallUser(const Pipe& p, const Arg& fn, std::span<const Value* const> av, const Value* buf,
                  std::size_t nbuf, Value& scratch, const Value*& res);

  // A function may hand back the text of an argument it was lent; when that
  // argument lives only in this call (computed into `buf`, or piped in), the
  // result gets its own copy.
  static void OwnLentText(std::span<const Value* const> av, const Value* buf, std::size_t nbuf,
                          Value& result);

  // Inside a layout, runs the page in its place; elsewhere yields a text.
  Status Embed(const Pipe& p, const Arg& fn, std::span<const Value* const> av, Value& scratch,
               const Value*& res);

  // A failure ends the render: its error is kept here and every level
  // returns at once.
  [[gnu::noinline]] Status Raise(Error e);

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

}  // namespace platform::view::detail
