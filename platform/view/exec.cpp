// Running compiled templates: evaluation of pipelines, the built-in
// functions and the control structures.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <forward_list>

#include "platform/view/detail.hpp"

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

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kFloat:
      return v.as_float() != 0;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      return !v.as_text().empty();
    case Value::Kind::kList:
      return !v.as_list().empty();
    case Value::Kind::kMap:
      return !v.as_map().empty();
    default:
      return true;
  }
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "nil";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "integer";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kHtml:
      return "HTML";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kRecord:
      return "record";
  }
  return "value";
}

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

// What each step of a render returns: true when it failed (the error is in
// the runner), so `if (Ok e = Step()) return e;` passes a failure up.
struct [[nodiscard]] Ok {
  bool failed = false;
  explicit operator bool() const { return failed; }
};

class Runner {
 public:
  Runner(const Program& prog, std::string& out) : prog_(prog), out_(out) {}

  Error Run(const Compiled& t, const Value* dot, const Compiled* page) {
    page_ = page;
    root_ = dot;
    if (Call(t, dot)) return err_;
    return {};
  }

  ~Runner() { keep_.clear(); }

 private:
  // What a with or a range keeps while its body runs.
  struct Local {
    Value tmp;                     // the value computed for it
    const Value* saved = nullptr;  // dot before it
    const Value* coll = nullptr;   // range: the collection
    std::size_t index = 0;         // range over a list: the item's index
    Map::const_iterator it;        // range over a map: the item
  };

  struct Frame {
    const Compiled* t;
    Slot* slots;
    int nslots;
    Local* locals;
  };

  Ok Fail(int line, std::string msg) {
    return Raise(Error(fmt::format("template: {}:{}: {}", frame_.t->name, line, msg)));
  }

  Ok Call(const Compiled& t, const Value* dot) {
    if (t.err) return Raise(t.err);
    if (++depth_ > kMaxDepth) {
      --depth_;
      return Raise(Error(
          fmt::format("template: {}: exceeded maximum template depth ({})", t.name, kMaxDepth)));
    }
    int n = t.src->nvars;
    SmallArray<Slot, 8> slots(static_cast<std::size_t>(n));
    SmallArray<Local, 4> locals(static_cast<std::size_t>(t.nlocals));
    slots[0].ref = dot;
    Frame saved = frame_;
    frame_ = Frame{&t, slots.data(), n, locals.data()};
    Ok err = Exec(t, dot);
    frame_ = saved;
    --depth_;
    return err;
  }

  // Runs a template's program in the current frame.
  Ok Exec(const Compiled& t, const Value* dot) {
    const Instr* const code = t.code.data();
    const std::size_t n = t.code.size();
    std::size_t pc = 0;
    bool taken = false;
    while (pc < n) {
      const Instr& in = code[pc];
      if (!in.text.empty()) out_.append(in.text);
      switch (in.op) {
        case Op::kText:
          break;
        case Op::kWrite:
          if (Ok e = Write(in, dot)) return e;
          break;
        case Op::kBind:
          if (Ok e = BindPipe(in, dot)) return e;
          break;
        case Op::kJump:
          pc = static_cast<std::size_t>(in.target);
          continue;
        case Op::kIf:
          if (Ok e = Test(in, dot, taken)) return e;
          if (!taken) {
            pc = static_cast<std::size_t>(in.target);
            continue;
          }
          break;
        case Op::kWithBegin:
          if (Ok e = WithBegin(in, dot, taken)) return e;
          if (!taken) {
            pc = static_cast<std::size_t>(in.target);
            continue;
          }
          break;
        case Op::kWithEnd:
          dot = frame_.locals[in.local].saved;
          break;
        case Op::kRangeBegin:
          if (Ok e = RangeBegin(in, dot, taken)) return e;
          if (!taken) {
            pc = static_cast<std::size_t>(in.target);
            continue;
          }
          break;
        case Op::kRangeNext:
          if (RangeNext(in, dot)) {
            pc = static_cast<std::size_t>(in.target);
            continue;
          }
          break;
        case Op::kCall:
          if (Ok e = CallAt(in, dot)) return e;
          break;
      }
      ++pc;
    }
    return {};
  }

  Ok Write(const Instr& in, const Value* dot) {
    Value tmp;
    const Value* res = nullptr;
    if (Ok e = Eval(*in.pipe, dot, tmp, res)) return e;
    if (res->kind() == Value::Kind::kText) [[likely]] {
      in.write(out_, res->as_text());
    } else {
      WriteValue(out_, in.esc, in.write, *res);
    }
    return {};
  }

  Ok BindPipe(const Instr& in, const Value* dot) {
    Value tmp;
    const Value* res = nullptr;
    if (Ok e = Eval(*in.pipe, dot, tmp, res)) return e;
    Bind(in.pipe->decl[0], res, tmp, in.pipe->assign);
    return {};
  }

  // Evaluates an if's condition into `truth`.
  Ok Test(const Instr& in, const Value* dot, bool& truth) {
    const Pipe& p = *in.pipe;
    Value tmp;
    const Value* res = nullptr;
    if (p.negated && p.decl.empty() && SimpleArg(*p.operand, dot, tmp, res)) {
      truth = !Truth(*res);
      return {};
    }
    if (Ok e = Eval(p, dot, tmp, res)) return e;
    if (!p.decl.empty()) {
      Bind(p.decl[0], res, tmp, p.assign);
      res = frame_.slots[p.decl[0]].ref;
    }
    truth = Truth(*res);
    return {};
  }

  // Starts a with: when its value is true it becomes dot.
  Ok WithBegin(const Instr& in, const Value*& dot, bool& taken) {
    const Pipe& p = *in.pipe;
    Local& l = frame_.locals[in.local];
    l.tmp = Value();
    const Value* res = nullptr;
    if (Ok e = Eval(p, dot, l.tmp, res)) return e;
    if (!p.decl.empty()) {
      Bind(p.decl[0], res, l.tmp, p.assign);
      res = frame_.slots[p.decl[0]].ref;
    }
    taken = Truth(*res);
    if (taken) {
      l.saved = dot;
      dot = res;
    }
    return {};
  }

  // Starts a range: when the collection has items, the first becomes dot.
  Ok RangeBegin(const Instr& in, const Value*& dot, bool& taken) {
    Local& l = frame_.locals[in.local];
    l.tmp = Value();
    const Value* coll = nullptr;
    if (Ok e = Eval(*in.pipe, dot, l.tmp, coll)) return e;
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
        return {};
      case Value::Kind::kList:
        if (coll->as_list().empty()) return {};
        l.index = 0;
        break;
      case Value::Kind::kMap:
        if (coll->as_map().empty()) return {};
        l.it = coll->as_map().begin();
        break;
      default:
        return Fail(in.line, fmt::format("range can't iterate over {}", KindName(*coll)));
    }
    taken = true;
    l.coll = coll;
    l.saved = dot;
    dot = Item(in, l);
    return {};
  }

  // Moves a range on to its next item; false after the last one, when dot
  // is what it was before the range.
  bool RangeNext(const Instr& in, const Value*& dot) {
    Local& l = frame_.locals[in.local];
    bool more = l.coll->kind() == Value::Kind::kList ? ++l.index < l.coll->as_list().size()
                                                     : ++l.it != l.coll->as_map().end();
    if (!more) {
      dot = l.saved;
      return false;
    }
    dot = Item(in, l);
    return true;
  }

  // The current item of a range, with the loop's variables set to it.
  const Value* Item(const Instr& in, Local& l) {
    const auto& decl = in.pipe->decl;
    const Value* item;
    if (l.coll->kind() == Value::Kind::kList) {
      item = &l.coll->as_list()[l.index];
      if (decl.size() == 2) {
        Slot& s = frame_.slots[decl[0]];
        s.own.SetInt(static_cast<std::int64_t>(l.index));
        s.ref = &s.own;
      }
    } else {
      item = &l.it->second;
      if (decl.size() == 2) {
        Slot& s = frame_.slots[decl[0]];
        s.own.SetBorrow(l.it->first);
        s.ref = &s.own;
      }
    }
    if (!decl.empty()) frame_.slots[decl.back()].ref = item;
    return item;
  }

  Ok CallAt(const Instr& in, const Value* dot) {
    if (!in.callee) return Fail(in.line, fmt::format("no such template \"{}\"", in.name));
    Value tmp;
    const Value* arg = &kNil;
    if (in.pipe) {
      if (Ok e = Eval(*in.pipe, dot, tmp, arg)) return e;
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
        case Value::Kind::kRecord:
          if (cur == &scratch || !ReadField(a, i, cur->as_record(), scratch)) return false;
          cur = &scratch;
          break;
        default:
          return false;
      }
    }
    res = cur;
    return true;
  }

  [[gnu::always_inline]] Ok Eval(const Pipe& p, const Value* dot, Value& scratch,
                                 const Value*& res) {
    if (p.simple && Simple(p, dot, scratch, res)) [[likely]]
      return {};
    return Pipeline(p, dot, scratch, res);
  }

  // Evaluates a pipeline. `res` points at the result: `scratch` or a value
  // that lives for the whole render.
  Ok Pipeline(const Pipe& p, const Value* dot, Value& scratch, const Value*& res) {
    if (p.cmds.size() == 1) return Command(p, p.cmds[0], dot, nullptr, scratch, res);
    Value buf[2];
    const Value* prev = nullptr;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value& b = buf[i % 2];
      b = Value();
      const Value* r = nullptr;
      if (Ok e = Command(p, p.cmds[i], dot, prev, b, r)) return e;
      prev = r;
    }
    if (prev == &buf[0] || prev == &buf[1]) {
      scratch = std::move(*const_cast<Value*>(prev));
      res = &scratch;
    } else {
      res = prev;
    }
    return {};
  }

  [[gnu::always_inline]] Ok Command(const Pipe& p, const Cmd& c, const Value* dot,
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

  Ok Operand(const Pipe& p, const Arg& a, const Value* dot, Value& scratch, const Value*& res) {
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
        if (Ok e = Pipeline(*a.pipe, dot, scratch, cur)) return e;
        break;
      case Arg::Kind::kFunc:
        if (Ok e = CallFunc(p, a, nullptr, 0, dot, nullptr, scratch, cur)) return e;
        break;
    }
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
      if (Ok e = Field(p, a, i, cur, scratch)) return e;
    }
    res = cur;
    return {};
  }

  // Reads field `i` of the chain of `a` from a record.
  static bool ReadField(const Arg& a, std::size_t i, const Record& r, Value& out) {
    if (a.caches) return a.caches[i].Get(r, a.fields[i], out);
    return r.Field(a.fields[i], out);
  }

  [[gnu::always_inline]] Ok Field(const Pipe& p, const Arg& a, std::size_t i, const Value*& cur,
                                  Value& scratch) {
    const std::string& name = a.fields[i];
    switch (cur->kind()) {
      case Value::Kind::kMap: {
        const Map& m = cur->as_map();
        auto it = m.find(name);
        cur = it == m.end() ? &kNil : &it->second;
        return {};
      }
      case Value::Kind::kRecord: {
        if (cur != &scratch) {
          if (!ReadField(a, i, cur->as_record(), scratch)) {
            return Fail(p.line, fmt::format("can't evaluate field {} in record", name));
          }
          cur = &scratch;
          return {};
        }
        Value got;
        if (!ReadField(a, i, cur->as_record(), got)) {
          return Fail(p.line, fmt::format("can't evaluate field {} in record", name));
        }
        keep_.push_front(std::move(scratch));  // `got` may borrow from it
        scratch = std::move(got);
        return {};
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
        return {};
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

  Ok CallFunc(const Pipe& p, const Arg& fn, const Arg* args, std::size_t nargs, const Value* dot,
              const Value* piped, Value& scratch, const Value*& res) {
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
          if (Ok e = Operand(p, args[i], dot, buf[i], last)) return e;
        } else {
          last = piped;
        }
        bool t = Truth(*last);
        if ((fn.func == kAnd && !t) || (fn.func == kOr && t)) break;
      }
      res = Settle(last, buf, buf + nargs, scratch);
      return {};
    }
    for (std::size_t i = 0; i < nargs; ++i) {
      if (Ok e = Operand(p, args[i], dot, buf[i], argv[i])) return e;
    }
    if (piped) argv[nargs] = piped;
    std::span<const Value* const> av(argv, total);
    if (fn.func >= kBuiltinCount) {
      Lent views(av);
      const Func& f = prog_.funcs[fn.func - kBuiltinCount];
      Result<Value> r = f(views.span());
      if (!r) return Fail(p.line, fmt::format("error calling {}: {}", fn.name, r.error().Text()));
      scratch = std::move(*r);
      res = &scratch;
      // A function may hand back the text of an argument it was lent; when
      // that argument lives only in this call, the result gets its own copy.
      if (scratch.kind() == Value::Kind::kText || scratch.kind() == Value::Kind::kHtml) {
        std::string_view rt = scratch.as_text();
        for (std::size_t i = 0; i < total; ++i) {
          const Value& a = *argv[i];
          bool local = i == nargs || argv[i] == buf + i;  // piped values may be temporaries
          if (!local || (a.kind() != Value::Kind::kText && a.kind() != Value::Kind::kHtml)) {
            continue;
          }
          std::string_view at = a.as_text();
          if (!rt.empty() && rt.data() >= at.data() && rt.data() < at.data() + at.size()) {
            std::string copy(rt);
            scratch = scratch.kind() == Value::Kind::kHtml ? Value(Html{std::move(copy)})
                                                           : Value(std::move(copy));
            break;
          }
        }
      }
      return {};
    }
    return Builtin(p, fn, av, buf, nargs, scratch, res);
  }

  Ok Builtin(const Pipe& p, const Arg& fn, std::span<const Value* const> av, Value* buf,
             std::size_t nbuf, Value& scratch, const Value*& res) {
    auto need = [&](std::size_t n) -> Ok {
      if (av.size() != n) {
        return Fail(p.line, fmt::format("wrong number of arguments for {}: want {} got {}", fn.name,
                                        n, av.size()));
      }
      return {};
    };
    switch (fn.func) {
      case kNot:
        if (Ok e = need(1)) return e;
        scratch.SetBool(!Truth(*av[0]));
        res = &scratch;
        return {};
      case kLen: {
        if (Ok e = need(1)) return e;
        const Value& v = *av[0];
        long long n;
        switch (v.kind()) {
          case Value::Kind::kText:
          case Value::Kind::kHtml:
            n = static_cast<long long>(v.as_text().size());
            break;
          case Value::Kind::kList:
            n = static_cast<long long>(v.as_list().size());
            break;
          case Value::Kind::kMap:
            n = static_cast<long long>(v.as_map().size());
            break;
          default:
            return Fail(p.line, fmt::format("error calling len: len of {}", KindName(v)));
        }
        scratch.SetInt(n);
        res = &scratch;
        return {};
      }
      case kIndex: {
        if (av.empty()) return need(1);
        const Value* cur = av[0];
        for (std::size_t i = 1; i < av.size(); ++i) {
          const Value& k = *av[i];
          if (cur->kind() == Value::Kind::kList) {
            if (k.kind() != Value::Kind::kInt) {
              return Fail(p.line, fmt::format("error calling index: cannot index list with {}",
                                              KindName(k)));
            }
            const List& l = cur->as_list();
            if (k.as_int() < 0 || static_cast<std::size_t>(k.as_int()) >= l.size()) {
              return Fail(p.line,
                          fmt::format("error calling index: index out of range: {}", k.as_int()));
            }
            cur = &l[static_cast<std::size_t>(k.as_int())];
          } else if (cur->kind() == Value::Kind::kMap) {
            if (k.kind() != Value::Kind::kText) {
              return Fail(p.line, fmt::format("error calling index: cannot index map with {}",
                                              KindName(k)));
            }
            const Map& m = cur->as_map();
            auto it = m.find(k.as_text());
            cur = it == m.end() ? &kNil : &it->second;
          } else if (cur->kind() == Value::Kind::kNull) {
            return Fail(p.line, "error calling index: index of nil");
          } else {
            return Fail(p.line, fmt::format("error calling index: can't index item of type {}",
                                            KindName(*cur)));
          }
        }
        res = Settle(cur, buf, buf + nbuf, scratch);
        return {};
      }
      case kEq:
      case kNe: {
        if (av.size() < 2) return need(2);
        if (fn.func == kNe && av.size() != 2) return need(2);
        bool any = false;
        for (std::size_t i = 1; i < av.size(); ++i) {
          int c = 0;
          if (Ok e = Compare(p, fn.name, *av[0], *av[i], true, c)) return e;
          if (c == 0) any = true;
        }
        scratch.SetBool(fn.func == kEq ? any : !any);
        res = &scratch;
        return {};
      }
      case kLt:
      case kLe:
      case kGt:
      case kGe: {
        if (Ok e = need(2)) return e;
        int c = 0;
        if (Ok e = Compare(p, fn.name, *av[0], *av[1], false, c)) return e;
        bool r = fn.func == kLt ? c < 0 : fn.func == kLe ? c <= 0 : fn.func == kGt ? c > 0 : c >= 0;
        scratch.SetBool(r);
        res = &scratch;
        return {};
      }
      case kPrint: {
        std::string s;
        for (std::size_t i = 0; i < av.size(); ++i) {
          // Like Go's Sprint: a space between operands when neither is text.
          if (i > 0 && av[i - 1]->kind() != Value::Kind::kText &&
              av[i]->kind() != Value::Kind::kText) {
            s.push_back(' ');
          }
          AppendPrinted(s, *av[i]);
        }
        scratch = Value(std::move(s));
        res = &scratch;
        return {};
      }
      case kPrintf: {
        if (av.empty() || av[0]->kind() != Value::Kind::kText) {
          return Fail(p.line, "printf needs a format text");
        }
        scratch = Value(Printf(av[0]->as_text(), av.subspan(1)));
        res = &scratch;
        return {};
      }
      case kEmbed: {
        if (!av.empty()) return need(0);
        if (!page_) {
          scratch = Value("layout called unexpectedly.");
          res = &scratch;
          return {};
        }
        const Compiled* page = page_;
        page_ = nullptr;  // the page itself has no layout around it
        Ok e = Call(*page, root_);
        page_ = page;
        if (e) return e;
        res = &kNil;
        return {};
      }
      default:
        return Fail(p.line, fmt::format("function \"{}\" not defined", fn.name));
    }
  }

  Ok Compare(const Pipe& p, std::string_view fname, const Value& a, const Value& b, bool equality,
             int& c) {
    auto num = [](const Value& v) {
      return v.kind() == Value::Kind::kInt ? static_cast<double>(v.as_int()) : v.as_float();
    };
    auto is_num = [](const Value& v) {
      return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat;
    };
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
      c = a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
      return {};
    }
    if (is_num(a) && is_num(b)) {
      double x = num(a), y = num(b);
      c = x < y ? -1 : x > y ? 1 : 0;
      return {};
    }
    auto textual = [](const Value& v) {
      return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHtml;
    };
    if (textual(a) && textual(b)) {
      int r = a.as_text().compare(b.as_text());
      c = r < 0 ? -1 : r > 0 ? 1 : 0;
      return {};
    }
    if (equality) {
      if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) {
        c = a.as_bool() == b.as_bool() ? 0 : 1;
        return {};
      }
      if (a.is_null() || b.is_null()) {
        c = a.is_null() && b.is_null() ? 0 : 1;
        return {};
      }
    }
    return Fail(p.line,
                fmt::format("error calling {}: incompatible types for comparison: {} and {}", fname,
                            KindName(a), KindName(b)));
  }

  static std::string Printf(std::string_view f, std::span<const Value* const> args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out.push_back(f[i]);
        continue;
      }
      ++i;
      std::string flags;
      while (i < f.size() && std::strchr("-+# 0", f[i])) flags.push_back(f[i++]);
      std::size_t w0 = i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      std::string width(f.substr(w0, i - w0));
      std::string prec;
      if (i < f.size() && f[i] == '.') {
        std::size_t p0 = ++i;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
        prec = "." + std::string(f.substr(p0, i - p0));
        if (prec == ".") prec = ".0";
      }
      // Like Go's fmt: a width or precision over a million is refused
      // rather than padded out.
      auto too_large = [](std::string_view digits) {
        std::size_t k = 0;
        while (k < digits.size() && digits[k] == '0') ++k;
        return digits.size() - k > 7 || (digits.size() - k == 7 && digits.substr(k) > "1000000");
      };
      if (too_large(width) || (!prec.empty() && too_large(std::string_view(prec).substr(1)))) {
        out.append(too_large(width) ? "%!(BADWIDTH)" : "%!(BADPREC)");
        if (i < f.size()) ++next;
        continue;
      }
      if (i >= f.size()) {
        out.append("%!(NOVERB)");
        break;
      }
      char verb = f[i];
      if (verb == '%') {
        out.push_back('%');
        continue;
      }
      if (next >= args.size()) {
        out.append(fmt::format("%!{}(MISSING)", verb));
        continue;
      }
      const Value& v = *args[next++];
      std::string pattern = "{:";
      bool left = flags.find('-') != std::string::npos;
      if (left) pattern += "<";
      if (flags.find('+') != std::string::npos) pattern += "+";
      if (flags.find(' ') != std::string::npos) pattern += " ";
      if (flags.find('#') != std::string::npos) pattern += "#";
      if (!left && flags.find('0') != std::string::npos) pattern += "0";
      pattern += width;
      try {
        switch (verb) {
          case 'd':
            if (v.kind() != Value::Kind::kInt) goto bad;
            out += fmt::format(fmt::runtime(pattern + "d}"), v.as_int());
            break;
          case 'x':
          case 'X':
            if (v.kind() == Value::Kind::kInt) {
              out += fmt::format(fmt::runtime(pattern + verb + "}"), v.as_int());
            } else if (v.kind() == Value::Kind::kText) {
              std::string h;
              for (unsigned char c : v.as_text()) {
                h += fmt::format(fmt::runtime(verb == 'x' ? "{:02x}" : "{:02X}"), c);
              }
              out += fmt::format(fmt::runtime(pattern + "}"), h);
            } else {
              goto bad;
            }
            break;
          case 'f':
          case 'F':
          case 'e':
          case 'g': {
            double d;
            if (v.kind() == Value::Kind::kFloat) {
              d = v.as_float();
            } else if (v.kind() == Value::Kind::kInt) {
              d = static_cast<double>(v.as_int());
            } else {
              goto bad;
            }
            std::string p = prec.empty() && verb != 'g' ? ".6" : prec;
            char t = verb == 'F' ? 'f' : verb;
            out += fmt::format(fmt::runtime(pattern + p + t + "}"), d);
            break;
          }
          case 't':
            if (v.kind() != Value::Kind::kBool) goto bad;
            out += fmt::format(fmt::runtime(pattern + "}"), v.as_bool() ? "true" : "false");
            break;
          case 'c':
            if (v.kind() != Value::Kind::kInt) goto bad;
            {
              std::uint32_t cp = static_cast<std::uint32_t>(v.as_int());
              std::string u;
              if (cp < 0x80) {
                u.push_back(static_cast<char>(cp));
              } else if (cp < 0x800) {
                u.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                u.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
              } else if (cp < 0x10000) {
                u.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                u.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                u.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
              } else {
                u.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 7)));
                u.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                u.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                u.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
              }
              out += u;
            }
            break;
          case 'q': {
            std::string s;
            AppendPrinted(s, v);
            out += fmt::format(fmt::runtime(pattern + "}"), fmt::format("{:?}", s));
            break;
          }
          case 's':
          case 'v': {
            std::string s;
            AppendPrinted(s, v);
            if (!prec.empty() && verb == 's') {
              std::size_t n = std::strtoul(prec.c_str() + 1, nullptr, 10);
              if (s.size() > n) s.resize(n);
            }
            out += fmt::format(fmt::runtime(pattern + "}"), s);
            break;
          }
          default:
            goto bad;
        }
        continue;
      } catch (const fmt::format_error&) {
      }
    bad : {
      std::string s;
      AppendPrinted(s, v);
      out += fmt::format("%!{}({}={})", verb, KindName(v), s);
    }
    }
    if (next < args.size()) {
      out.append("%!(EXTRA ");
      for (std::size_t k = next; k < args.size(); ++k) {
        if (k > next) out.append(", ");
        out.append(KindName(*args[k]));
        out.push_back('=');
        AppendPrinted(out, *args[k]);
      }
      out.push_back(')');
    }
    return out;
  }

  // A failure ends the render: its error is kept here and every level
  // returns at once.
  [[gnu::noinline]] Ok Raise(Error e) {
    err_ = std::move(e);
    return Ok{true};
  }

  const Program& prog_;
  Error err_;
  std::string& out_;
  const Compiled* page_ = nullptr;
  Frame frame_{nullptr, nullptr, 0, nullptr};
  int depth_ = 0;
  std::forward_list<Value> keep_;  // values that must live until the render ends
  const Value* root_ = nullptr;
};

}  // namespace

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
    first_index_.store(index, std::memory_order_relaxed);
    first_type_.store(type, std::memory_order_release);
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
              std::string& out) {
  Runner r(prog, out);
  return r.Run(t, &data, page);
}

}  // namespace platform::view::detail
