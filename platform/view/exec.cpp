// The threaded runner of compiled templates: the loop that jumps from
// each step's handler straight to the next one's, template calls in its
// own stack, and the control steps around the evaluator (eval.cpp).

#include <fmt/format.h>

#include "platform/view/detail/runner.hpp"

namespace platform::view::detail {

Status Runner::Call(const Compiled& t, const Value* dot) {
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

inline Status Runner::WithBegin(const Instr& in, const Value*& dot, bool& taken) {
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

inline Status Runner::BindPipe(const Instr& in, const Value* dot) {
  Value tmp;
  const Value* res = nullptr;
  if (Eval(*in.pipe, dot, tmp, res).failed()) return kFailed;
  Bind(in.pipe->decl[0], res, tmp, in.pipe->assign);
  return kDone;
}

inline Status Runner::EvalInline(const Step& in, const Value*& dot) {
  Local& l = frame_.locals[in.local];
  l.tmp = Value();
  const Value* arg = nullptr;
  if (Eval(*in.pipe, dot, l.tmp, arg).failed()) return kFailed;
  StartInline(in, dot, arg);
  return kDone;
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

Status Runner::Exec(const Compiled* t, const Value* dot) {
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
      WriteFieldText(*in->field, dot, in->form, in->write, text);
      QM_NEXT();
    }
    goto write;
  })
  QM_HOT(write_field_html, {
    if (FieldText(*in, dot, text)) [[likely]] {
      WriteFieldText(*in->field, dot, KeptEscape::kHtml, HtmlEscapeText, text);
      QM_NEXT();
    }
    goto write;
  })
  QM_HOT(write_field_url, {
    if (FieldText(*in, dot, text)) [[likely]] {
      WriteFieldText(*in->field, dot, KeptEscape::kUrl, UrlNormalizeInAttr, text);
      QM_NEXT();
    }
    goto write;
  })
  QM_HOT(write_keep, {
    Local& l = frame_.locals[in->local];
    if (FieldText(*in, dot, text)) [[likely]] {
      const std::size_t at = out_.Written();
      WriteFieldText(*in->field, dot, in->form, in->write, text);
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
      if (!text.empty()) WriteFieldBody(in, dot, text, in->skip == 3);
      QM_JUMP();
    }
    goto if_;
  })
  QM_HOT(with_field_write, {
    if (FieldText(*in, dot, text)) [[likely]] {
      if (!text.empty()) WriteFieldBody(in, dot, text, true);  // the with end's text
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

std::span<const void* const> StepHandlers() {
  static const std::span<const void* const> handlers = [] {
    const Program prog;
    std::string scratch;
    return Runner(prog, scratch, 0).Handlers();
  }();
  return handlers;
}

Error Execute(const Program& prog, const Compiled& t, const Value& data, const Compiled* page,
              std::string& out, std::size_t expect) {
  Runner r(prog, out, expect);
  return r.Run(t, &data, page);
}

}  // namespace platform::view::detail
