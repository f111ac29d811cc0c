// The evaluator of the template runner: pipelines, fields, function and
// template calls, and the general forms of writes, conditions and ranges
// (the threaded loop that runs the steps is in exec.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/view/detail/runner.hpp"

namespace platform::view::detail {

namespace {

// A value for handing to a user function without copying text.
Value Borrowed(const Value& v) {
  // Texts and HTML are lent as views under their own kind, so the function can still tell one from
  // the other. Other kinds go through Value's copy. A lent view is good only while v keeps its
  // text.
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
  // Up to four arguments are built in raw_ and more go to the heap. The originals must outlive
  // this object, since the lent texts point into them.
  explicit Lent(std::span<const Value* const> av) : n_(av.size()) {
    p_ = n_ <= kInline ? reinterpret_cast<Value*>(raw_) : std::allocator<Value>().allocate(n_);
    for (std::size_t i = 0; i < n_; ++i) new (p_ + i) Value(Borrowed(*av[i]));
  }
  // The values were made with placement new, so they are destroyed by hand. The size test must
  // match the one in the constructor, or raw_ would be handed to the allocator.
  ~Lent() {
    for (std::size_t i = 0; i < n_; ++i) p_[i].~Value();
    if (n_ > kInline) std::allocator<Value>().deallocate(p_, n_);
  }
  // p_ may point into this object's own raw_, so a member-wise copy would use and destroy the
  // other object's values.
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  std::span<const Value> span() const { return {p_, n_}; }

 private:
  static constexpr std::size_t kInline = 4;
  alignas(Value) unsigned char raw_[kInline * sizeof(Value)];
  Value* p_;
  std::size_t n_;
};

}  // namespace

// Builds messages such as "template: page:12: no such template "foot"". The name comes from at_
// when it is set and otherwise from the template of the current frame.
Status Runner::Fail(int line, std::string msg) {
  const std::string& name = at_ ? *at_->tmpl : frame_.t->name;
  return Raise(Error(fmt::format("template: {}:{}: {}", name, line, msg)));
}

Status Runner::Write(const Instr& in, const Value* dot) {
  Value tmp;
  const Value* res = nullptr;
  if (Eval(*in.pipe, dot, tmp, res).failed()) return kFailed;
  // Plain text goes straight to the instruction's writer. Other kinds, HTML included, also need
  // in.esc to decide how they are written.
  if (res->kind() == Value::Kind::kText) [[likely]] {
    in.write(out_, res->as_text());
  } else {
    WriteValue(out_, in.esc, in.write, *res);
  }
  return kDone;
}

Status Runner::Test(const Instr& in, const Value* dot, bool& truth) {
  const Pipe& p = *in.pipe;
  Value tmp;
  const Value* res = nullptr;
  // A negated simple operand with no declaration is decided here without a full evaluation. If
  // SimpleArg declines, Eval below handles the pipe from the start.
  if (p.negated && p.decl.empty() && SimpleArg(*p.operand, dot, tmp, res)) {
    truth = !Truth(*res);
    return kDone;
  }
  if (Eval(p, dot, tmp, res).failed()) return kFailed;
  if (!p.decl.empty()) {
    // Bind may move tmp into the slot, which leaves res pointing at an emptied value, so res is
    // read again from the slot before its truth is taken.
    Bind(p.decl[0], res, tmp, p.assign);
    res = frame_.slots[p.decl[0]].ref;
  }
  truth = Truth(*res);
  return kDone;
}

// Evaluates the collection and sets up the loop state in l. With null or an empty collection,
// taken stays false and dot is unchanged; other kinds that are neither list nor map are an error.
// The result is evaluated into l.tmp rather than a stack value because l.coll points at it for the
// whole loop.
Status Runner::RangeBegin(const Instr& in, const Value*& dot, bool& taken) {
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
      // Points at the last element itself, not one past it, which is valid only because the empty
      // list has already returned.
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
  // With two variables the first takes the index and the second the element; with one, it takes
  // the element. Slots {3, 4} give index_slot 3 and item_slot 4, {3} gives -1 and 3, and no
  // variables give -1 for both.
  l.index_slot = decl.size() == 2 ? decl[0] : -1;
  l.item_slot = decl.empty() ? -1 : decl.back();
  dot = Item(l);
  return kDone;
}

Status Runner::CallAt(const Instr& in, const Value* dot) {
  if (!in.callee) return Fail(in.line, fmt::format("no such template \"{}\"", in.name));
  Value tmp;
  // A call written without a pipeline passes kNil, not the caller's dot.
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

// Stores a result in a variable's slot. A temporary is moved into s.own, while a value living
// outside the frame is only pointed at, which saves a copy. Readers go through s.ref, so it must
// be set in each case.
void Runner::Bind(int slot, const Value* res, Value& tmp, bool assign) {
  Slot& s = frame_.slots[slot];
  if (res == &tmp) {
    s.own = std::move(tmp);
    s.ref = &s.own;
  } else if (assign || InFrame(res)) {
    // Copies: a later assignment to the other variable, or the end of a
    // loop's value, must not change this one.
    Value copy = *res;
    // The copy is finished before s.own changes, because res may point at s.own or at something
    // inside it, as when a variable is assigned one of its own map entries.
    s.own = std::move(copy);
    s.ref = &s.own;
  } else {
    s.ref = res;
  }
}

// Gives false when the operand is not simple or IntOf rejects it; out is then not to be used. Only
// the integer leaves, so scratch can die here.
bool Runner::ChainIntArg(const IntCall::Operand& o, const Value* dot, std::int64_t& out) {
  Value scratch;
  const Value* v = nullptr;
  return SimpleArg(*o.arg, dot, scratch, v) && IntOf(o, *v, out);
}

// A shortcut for a call whose arguments are all simple. When one is not, it returns kDone with
// done untouched and the function not yet called, so the caller can still take the general path.
// The argument count must not exceed Pipe::kMaxDirectArgs.
Status Runner::DirectCall(const Pipe& p, const Value* dot, Value& scratch, const Value*& res,
                          bool& done) {
  const Cmd& c = p.cmds[0];
  const std::size_t n = c.args.size() - 1;
  alignas(Value) unsigned char raw[Pipe::kMaxDirectArgs * sizeof(Value)];
  Value* lent = reinterpret_cast<Value*>(raw);
  // Which arguments hold a value of their own, made for this call.
  bool local[Pipe::kMaxDirectArgs];
  std::size_t made = 0;
  // Destroys just the slots made so far, on each way out. It refers to made itself, so an early
  // return after two slots destroys two and leaves the raw storage behind them alone.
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
      // The length is worked out first because v may point at this very slot, which is overwritten
      // here.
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
  // Set before the call: from here the function runs, so even its failure is final and the general
  // path must not run it a second time.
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
      // Tests whether the result starts inside the argument's text. If that text occupies
      // addresses 100 to 103, a trimmed result starting at 101 matches and is copied, while one
      // starting at 104 does not. The copy is taken now because the arguments are destroyed on
      // return.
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

Status Runner::Pipeline(const Pipe& p, const Value* dot, Value& scratch, const Value*& res) {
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
  // A result still in one of the local buffers is moved to the caller's scratch, since both
  // buffers die on return.
  if (prev == &buf[0] || prev == &buf[1]) {
    scratch = std::move(*const_cast<Value*>(prev));
    res = &scratch;
  } else {
    res = prev;
  }
  return kDone;
}

inline Status Runner::Command(const Pipe& p, const Cmd& c, const Value* dot, const Value* piped,
                              Value& scratch, const Value*& res) {
  const Arg& first = c.args[0];
  // Only a function without trailing fields can take arguments. One with fields goes through
  // Operand, which calls it with none and then walks the fields.
  if (first.kind == Arg::Kind::kFunc && first.fields.empty()) {
    return CallFunc(p, first, c.args.data() + 1, c.args.size() - 1, dot, piped, scratch, res);
  }
  // Applies to piped values too: sending a value into a field or constant is an error rather than
  // being ignored.
  if (c.args.size() > 1 || piped) {
    return Fail(p.line, "can't give an argument to a non-function");
  }
  return Operand(p, first, dot, scratch, res);
}

// Finds the starting value, then lets Field move cur along one name at a time. The result may
// point at existing data or at scratch, so the caller must keep scratch alive while using it.
Status Runner::Operand(const Pipe& p, const Arg& a, const Value* dot, Value& scratch,
                       const Value*& res) {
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

// The caches run parallel to a.fields, so the same index serves both. False means the field could
// not be read, which Field turns into an error.
bool Runner::ReadField(const Arg& a, std::size_t i, const Record& r, Value& out) {
  if (a.caches) return a.caches[i].Get(r, a.fields[i], out);
  return r.Field(a.fields[i], out);
}

inline Status Runner::Field(const Pipe& p, const Arg& a, std::size_t i, const Value*& cur,
                            Value& scratch) {
  const std::string& name = a.fields[i];
  switch (cur->kind()) {
    case Value::Kind::kMap: {
      const Map& m = cur->as_map();
      auto it = m.find(name);
      // A missing key is not an error; it yields kNil.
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
      // Here the record sits in scratch itself, so reading the field straight into scratch would
      // overwrite the record being read. The old value is parked in keep_ before scratch is
      // replaced, and cur already points at scratch.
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
      // The number was copied to v first because t may refer to a time held in scratch, which this
      // overwrites.
      scratch.SetInt(v);
      cur = &scratch;
      return kDone;
    }
    default:
      return Fail(p.line, fmt::format("can't evaluate field {} in {}", name, KindName(*cur)));
  }
}

// Moves a result out of the argument buffers [lo, hi), which die with the caller, and returns
// other pointers unchanged. With no arguments lo equals hi, so nothing matches.
const Value* Runner::Settle(const Value* r, Value* lo, Value* hi, Value& scratch) {
  if (r >= lo && r < hi) {
    scratch = std::move(*const_cast<Value*>(r));
    return &scratch;
  }
  return r;
}

Status Runner::CallFunc(const Pipe& p, const Arg& fn, const Arg* args, std::size_t nargs,
                        const Value* dot, const Value* piped, Value& scratch, const Value*& res) {
  std::size_t total = nargs + (piped ? 1 : 0);
  // An unknown function is reported when the call is reached, before its arguments are evaluated.
  if (fn.func < 0) return Fail(p.line, fmt::format("function \"{}\" not defined", fn.name));
  SmallArray<Value, 4> bufs(nargs);
  SmallArray<const Value*, 4> argvs(total);
  Value* buf = bufs.data();
  const Value** argv = argvs.data();
  // and/or evaluate their arguments only as far as needed.
  if (fn.func == kAnd || fn.func == kOr) {
    if (total == 0) return Fail(p.line, fmt::format("{} needs at least one argument", fn.name));
    const Value* last = nullptr;
    // The result is the argument that decided, not a boolean. In "and A B C" with A true and B
    // false, B is returned and C is never evaluated; if nothing stops the loop, the last argument
    // is the result. A piped value comes last.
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
  // The piped value becomes the last argument: "x | f a" calls f with a, then x.
  if (piped) argv[nargs] = piped;
  std::span<const Value* const> av(argv, total);
  // Numbers from kBuiltinCount up are user functions, so kBuiltinCount itself is entry 0 of
  // prog_.funcs.
  if (fn.func >= kBuiltinCount) return CallUser(p, fn, av, buf, nargs, scratch, res);
  if (fn.func == kEmbed) return Embed(p, fn, av, scratch, res);
  Result<const Value*> r = CallBuiltin(fn.func, fn.name, av, scratch);
  if (!r) return Fail(p.line, r.error().Text());
  // A builtin may return one of its arguments by pointer, and that may lie in buf.
  res = Settle(*r, buf, buf + nargs, scratch);
  return kDone;
}

// The general form of a user call. A text result may still point into arguments that die when
// CallFunc returns, so OwnLentText checks it before it is passed on.
Status Runner::CallUser(const Pipe& p, const Arg& fn, std::span<const Value* const> av,
                        const Value* buf, std::size_t nbuf, Value& scratch, const Value*& res) {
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

// Gives the result its own text when it starts inside a temporary argument. Results that point
// into longer-lived data stay borrowed, which avoids a copy.
void Runner::OwnLentText(std::span<const Value* const> av, const Value* buf, std::size_t nbuf,
                         Value& result) {
  std::string_view rt = result.as_text();
  if (rt.empty()) return;
  for (std::size_t i = 0; i < av.size(); ++i) {
    const Value& a = *av[i];
    // Entry nbuf is the piped value, whose origin is unknown here, so it counts as temporary; at
    // worst that costs a needless copy. Testing it first also avoids comparing with an element
    // past buf.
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

Status Runner::Embed(const Pipe& p, const Arg& fn, std::span<const Value* const> av, Value& scratch,
                     const Value*& res) {
  if (!av.empty()) {
    return Fail(p.line,
                fmt::format("wrong number of arguments for {}: want 0 got {}", fn.name, av.size()));
  }
  if (!page_) {
    scratch = Value("layout called unexpectedly.");
    res = &scratch;
    return kDone;
  }
  const Compiled* page = page_;
  page_ = nullptr;  // the page itself has no layout around it
  Status status = Call(*page, root_);
  // Restored before the status is checked, so a failed page leaves the runner as it was.
  page_ = page;
  if (status.failed()) return kFailed;
  // The page's output went to out_ while it ran, so there is no value to hand back.
  res = &kNil;
  return kDone;
}

// Keeps the error in err_ and returns only the failed status, which callers pass up unchanged.
Status Runner::Raise(Error e) {
  err_ = std::move(e);
  return kFailed;
}

}  // namespace platform::view::detail
