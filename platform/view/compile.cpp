// The compile step: each template, in each context it is called in, becomes
// a flat program whose actions carry the escaper for where they stand. The
// branches of a condition and the turns of a loop must meet in one context.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "platform/view/detail/program.hpp"

namespace platform::view::detail {
namespace {

// Moves the context to where a value can stand: a value right in a tag is an
// attribute name; a value right after "=" is an unquoted attribute value.
EscapeContext Nudge(EscapeContext c) {
  switch (c.state) {
    case State::kTag:
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = AttrType::kNone;
      break;
    case State::kBeforeValue:
      c.delim = Delim::kSpace;
      c = AttrStart(c);
      break;
    default:
      break;
  }
  return c;
}

EscapeContext ErrorCtx() {
  EscapeContext c;
  c.state = State::kError;
  return c;
}

// A call's argument that is dot or a variable, or none at all.
bool PlainArgument(const Pipe* p) {
  return !p || (p->simple && p->decl.empty() && p->operand->fields.empty() &&
                (p->operand->kind == Arg::Kind::kDot || p->operand->kind == Arg::Kind::kVar));
}

// Two branches meet: they must agree, apart from what can be generalised.
EscapeContext Join(EscapeContext a, EscapeContext b) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a == b) return a;
  EscapeContext x = a;
  x.url = b.url;
  if (x == b) {
    x.url = UrlPart::kUnknown;
    return x;
  }
  x = a;
  x.js = b.js;
  if (x == b) {
    x.js = JsCtx::kUnknown;
    return x;
  }
  // Between two attributes, whether or not a name was just written: the
  // next name starts afresh.
  auto between = [](State st) { return st == State::kTag || st == State::kAfterName; };
  auto in_name = [](State st) {
    return st == State::kAttrName || st == State::kNameEnd || st == State::kTagName ||
           st == State::kValueNameEnd;
  };
  if (a.element == b.element && a.delim == Delim::kNone && b.delim == Delim::kNone) {
    if (between(a.state) && between(b.state)) {
      EscapeContext t;
      t.state = State::kTag;
      t.element = a.element;
      return t;
    }
    // One branch may still be inside an attribute name: what follows must
    // not be able to continue it.
    if ((in_name(a.state) && (between(b.state) || in_name(b.state))) ||
        (in_name(b.state) && between(a.state))) {
      EscapeContext t;
      t.state = State::kNameEnd;
      t.element = a.element;
      return t;
    }
  }
  // A value that can still become an attribute value joins with one that
  // already did.
  EscapeContext na = Nudge(a), nb = Nudge(b);
  if (na == nb && (na != a || nb != b)) return na;
  return ErrorCtx();
}

}  // namespace

// What one compile writes into: the template's program, and the first
// error met.
struct Compiler::Target {
  const Parsed& p;
  Compiled& out;
  std::span<const UserFunc> funcs;
  bool fast;  // CompileMode::kFast: the fast steps are chosen
  Error err;
  // The index a jump lands on when it is the end of the program: the text
  // written there may not be merged into the text before it.
  std::size_t label = 0;
  // A call whose argument is known to be dot itself: the first action of
  // the body of {{range $i, $a := ...}} when it is {{template "x" $a}}.
  const Node* dot_call = nullptr;
  // The writes of one field of dot whose bytes a later write of the same
  // field with the same escaper may copy: those that every later step runs
  // after, with the same dot. A branch's writes are dropped when it ends,
  // and a with's or a range's body, where dot is something else, starts
  // with none.
  struct Kept {
    std::string_view field;
    TextEscaper write;
    std::size_t instr;  // the write
  };
  std::vector<Kept> kept{};

  std::vector<Instr>& code() { return out.code; }
  // Appends an instruction. Text written just before it becomes its
  // prefix, so text and action cost one step, unless a jump lands between
  // the two.
  std::size_t Emit(Op op, const Node& n) {
    if (op != Op::kText && !out.code.empty() && out.code.back().op == Op::kText &&
        label != out.code.size()) {
      Instr& in = out.code.back();
      Fill(in, op, n);
      in.tmpl = &out.name;
      return out.code.size() - 1;
    }
    Instr in;
    Fill(in, op, n);
    in.tmpl = &out.name;
    out.code.push_back(std::move(in));
    return out.code.size() - 1;
  }
  static void Fill(Instr& in, Op op, const Node& n) {
    in.op = op;
    in.line = n.line;
    in.pipe = n.pipe.get();
    // {{.Title}}, {{if .Image}}, {{if not .Image}}, {{with .PreviewText}}:
    // one field of dot.
    const Pipe* p = in.pipe;
    if (p && p->decl.empty() && (op == Op::kWrite || op == Op::kIf || op == Op::kWithBegin) &&
        (p->simple || (op == Op::kIf && p->negated)) && p->operand->kind == Arg::Kind::kDot &&
        p->operand->fields.size() == 1) {
      in.field = &p->operand->caches[0];
      in.negated = p->negated;
    }
    in.writes_dot = p && op == Op::kWrite && p->simple && p->decl.empty() &&
                    p->operand->kind == Arg::Kind::kDot && p->operand->fields.empty();
  }
  // A write of one field of dot: it copies the bytes of an earlier write of
  // the same field and escaper, or may be copied from later.
  void Reuse(std::size_t i) {
    Instr& in = out.code[i];
    const std::string& field = in.pipe->operand->fields[0];
    for (const Kept& k : kept) {
      if (k.field == field && k.write == in.write) {
        Instr& first = out.code[k.instr];
        if (first.local < 0) first.local = out.nlocals++;
        in.local = first.local;
        in.again = true;
        return;
      }
    }
    kept.push_back(Kept{field, in.write, i});
  }
  // Forgets the writes kept since `mark`: the branch they stood in ends.
  void Forget(std::size_t mark) {
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(mark), kept.end());
  }
  // Ends the program with kEnd and, with CompileMode::kFast, picks the
  // fast form of each instruction whose shape has one.
  //
  // The fast steps are chosen here (and the kept writes in Reuse, the
  // inlined calls in CompileCall). Each one falls back to the general step
  // it stands for, and CompileMode::kGeneral, which uses those alone, is
  // the reference: the view tests and the template fuzz target render
  // every template both ways and compare the bytes and the errors. A new
  // fast step comes only with a benchmark figure it moves (bench/view_bench
  // or bench/admin_form_bench, before and after, in its commit message);
  // one that moves none is not added.
  void Finish() {
    std::vector<Instr>& code = out.code;
    if (!code.empty() && code.back().op == Op::kText && label != code.size()) {
      code.back().op = Op::kEnd;
    } else {
      code.emplace_back().op = Op::kEnd;
    }
    std::size_t total = 0;
    for (const Instr& in : code) total += in.text.size() + Sink::kPad;
    std::string& texts = out.texts;
    texts.reserve(total);
    std::vector<std::size_t> at(code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
      at[i] = texts.size();
      texts.append(code[i].text);
      texts.append(Sink::kPad, '\0');
    }
    code.shrink_to_fit();
    std::vector<IntCall>& calls = out.int_calls;
    std::vector<std::size_t> call_of(code.size(), SIZE_MAX);
    for (std::size_t i = 0; fast && i < code.size(); ++i) {
      IntCall c;
      if (IntCallOf(code[i], c)) {
        call_of[i] = calls.size();
        calls.push_back(c);
      }
    }
    std::vector<bool> landed(code.size() + 1, false);  // a jump lands there
    for (const Instr& in : code) {
      if (in.target >= 0) landed[static_cast<std::size_t>(in.target)] = true;
    }
    std::vector<Step>& steps = out.steps;
    steps.resize(code.size());
    const std::span<const void* const> handlers = StepHandlers();
    for (std::size_t i = 0; i < code.size(); ++i) {
      const Instr& in = code[i];
      Step& st = steps[i];
      st.op = fast ? FastOp(in) : in.op;
      st.negated = in.negated;
      st.tn = static_cast<std::uint32_t>(in.text.size());
      st.skip = in.target >= 0 ? in.target - static_cast<std::int32_t>(i) : 0;
      st.local = in.local;
      st.tp = texts.data() + at[i];
      st.write = in.write;
      st.form = fast && in.write ? KeptFormOf(in.write) : KeptEscape::kNone;
      st.field = in.field;
      st.pipe = in.pipe;
      st.instr = &in;
      if (st.op == Op::kCallVar) st.callee = in.callee;
      if (call_of[i] != SIZE_MAX) {
        st.op = Op::kIfIntTest;
        st.int_call = &calls[call_of[i]];
      }
      if (fast && WritesOnlyItsField(i, landed)) {
        st.op = in.op == Op::kIf ? Op::kIfFieldWrite : Op::kWithFieldWrite;
      }
      st.handler = handlers[static_cast<std::size_t>(st.op) * kTextClasses + TextClassOf(st.tn)];
    }
  }
  // Whether instruction `i` is {{if .F}}T{{.F}}T{{end}} or
  // {{with .F}}T{{.}}T{{end}} (the last text may be empty), with no else
  // and no jump landing inside: a test of one text field of dot whose body
  // writes just that field (a write that is not kept, whose bytes nothing
  // copies).
  bool WritesOnlyItsField(std::size_t i, const std::vector<bool>& landed) const {
    const std::vector<Instr>& code = out.code;
    const Instr& in = code[i];
    if (!in.field || (in.op != Op::kIf && in.op != Op::kWithBegin) || in.negated) return false;
    const auto skip = static_cast<std::size_t>(in.target) - i;
    if (i + 2 >= code.size() || landed[i + 1] || (skip == 3 && landed[i + 2])) return false;
    const Instr& w = code[i + 1];
    if (w.op != Op::kWrite || w.local >= 0) return false;
    if (in.op == Op::kWithBegin) {
      return skip == 3 && w.writes_dot && code[i + 2].op == Op::kWithEnd;
    }
    if (skip != 2 && (skip != 3 || code[i + 2].op != Op::kText)) return false;
    return w.field && w.pipe->operand->fields[0] == in.pipe->operand->fields[0];
  }
  // An if whose condition calls a function with an integer form, with as
  // many arguments as it takes, each a plain operand or (len X).
  bool IntCallOf(const Instr& in, IntCall& c) const {
    const Pipe* p = in.pipe;
    if (in.op != Op::kIf || !p || !p->direct_call || !p->decl.empty()) return false;
    const Cmd& cmd = p->cmds[0];
    const std::size_t id = static_cast<std::size_t>(cmd.args[0].func - kBuiltinCount);
    if (id >= funcs.size() || !funcs[id].fast.test) return false;
    if (funcs[id].fast.arity != cmd.args.size() - 1) return false;
    c.test = funcs[id].fast.test;
    c.n = static_cast<std::uint32_t>(cmd.args.size() - 1);
    for (std::size_t i = 0; i < c.n; ++i) {
      const Arg& a = cmd.args[i + 1];
      IntCall::Operand& o = c.args[i];
      o.len = a.len_of != nullptr;
      o.arg = a.len_of ? a.len_of : &a;
      using From = IntCall::Operand::From;
      if (!o.arg->fields.empty()) {
        o.from = From::kChain;
      } else if (o.arg->kind == Arg::Kind::kDot) {
        o.from = From::kDot;
      } else if (o.arg->kind == Arg::Kind::kVar) {
        o.from = From::kVar;
        o.slot = o.arg->slot;
      } else if (o.arg->kind == Arg::Kind::kConst && !o.len &&
                 o.arg->constant.kind() == Value::Kind::kInt) {
        o.from = From::kConst;
        o.value = o.arg->constant.as_int();
      }
    }
    return true;
  }
  static Op FastOp(const Instr& in) {
    switch (in.op) {
      case Op::kWrite:
        if (in.field && in.local >= 0) return in.again ? Op::kWriteAgain : Op::kWriteKeep;
        if (in.field) {
          return in.write == HtmlEscapeText       ? Op::kWriteFieldHtml
                 : in.write == UrlNormalizeInAttr ? Op::kWriteFieldUrl
                                                  : Op::kWriteField;
        }
        return in.writes_dot ? Op::kWriteDot : Op::kWrite;
      case Op::kIf:
        return in.field ? Op::kIfField : Op::kIf;
      case Op::kWithBegin:
        return in.field ? Op::kWithField : Op::kWithBegin;
      case Op::kCall:
        return in.callee && PlainArgument(in.pipe) ? Op::kCallVar : Op::kCall;
      case Op::kInline:
        return PlainArgument(in.pipe) ? Op::kInlineVar : Op::kInline;
      default:
        return in.op;
    }
  }
  // Marks the end of the program as a place a jump lands on.
  std::int32_t Here() {
    label = out.code.size();
    return static_cast<std::int32_t>(label);
  }
  EscapeContext Fail(const Node& n, std::string msg) {
    if (!err) err = Error(fmt::format("template: {}:{}: {}", p.file, n.line, msg));
    return ErrorCtx();
  }
};

Compiled* Compiler::Get(const std::string& name, EscapeContext start) {
  auto key = std::make_pair(name, start.Key());
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  auto pit = parsed_.find(name);
  if (pit == parsed_.end()) return nullptr;
  auto owned = std::make_unique<Compiled>();
  Compiled* t = owned.get();
  store_.push_back(std::move(owned));
  memo_[key] = t;
  t->name = name;
  t->src = &pit->second;
  t->start = start;
  t->end = start;  // assumed while it compiles, for recursive calls
  Target target{pit->second, *t, funcs_, fast_, {}};
  EscapeContext end = CompileList(target, pit->second.body, start);
  Error err = std::move(target.err);
  if (!err && t->recursive && end != start) {
    err = Error(fmt::format("template: {}: template \"{}\" calls itself and ends in {}, not in {}",
                            pit->second.file, name, end.Describe(), start.Describe()));
    end = ErrorCtx();
  }
  t->end = end;
  t->err = err;
  t->done = true;
  target.Finish();
  return t;
}

EscapeContext Compiler::CompileList(Target& t, const std::vector<Node>& in, EscapeContext c) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Node& n = in[i];
    if (n.kind == NodeKind::kText && i + 1 < in.size() && in[i + 1].kind == NodeKind::kText) {
      // Texts split by a comment or a trim marker are read as one, so that
      // no tag or attribute name is cut in two.
      Node joined;
      joined.kind = NodeKind::kText;
      joined.line = n.line;
      while (i < in.size() && in[i].kind == NodeKind::kText) joined.text += in[i++].text;
      --i;
      c = CompileNode(t, joined, c);
    } else {
      c = CompileNode(t, n, c);
    }
    if (c.state == State::kError) return c;
  }
  return c;
}

EscapeContext Compiler::CompileNode(Target& t, const Node& n, EscapeContext c) {
  switch (n.kind) {
    case NodeKind::kText:
      return CompileText(t, n, c);
    case NodeKind::kAction:
      return CompileAction(t, n, c);
    case NodeKind::kIf:
      return CompileIf(t, n, c);
    case NodeKind::kWith:
      return CompileWith(t, n, c);
    case NodeKind::kRange:
      return CompileRange(t, n, c);
    case NodeKind::kTemplate:
      return CompileCall(t, n, c);
  }
  return c;
}

EscapeContext Compiler::CompileText(Target& t, const Node& n, EscapeContext c) {
  std::string text;
  EscapeContext before = c;
  c = ProcessText(c, n.text, text);
  if (c.state == State::kError) {
    if (before.state == State::kTagName) {
      return t.Fail(n, fmt::format("text after {} could go on with the tag's name in one branch",
                                   before.Describe()));
    }
    if (before.state == State::kValueNameEnd) {
      return t.Fail(
          n, fmt::format("text after {} would make the value part of a longer attribute name",
                         before.Describe()));
    }
    if (before.state == State::kNameEnd) {
      return t.Fail(n, fmt::format("text after {} could go on with an attribute name in one "
                                   "branch and start a new one in another",
                                   before.Describe()));
    }
    return t.Fail(n, fmt::format("\"/\" after {} could start a division or a regular expression",
                                 before.Describe()));
  }
  if (text.empty()) return c;
  // Texts that follow each other in the program are one segment, unless a
  // jump lands between them.
  std::vector<Instr>& code = t.code();
  if (!code.empty() && code.back().op == Op::kText && t.label != code.size()) {
    code.back().text += text;
  } else {
    std::size_t i = t.Emit(Op::kText, n);
    code[i].pipe = nullptr;
    code[i].text = std::move(text);
  }
  return c;
}

namespace {

std::variant<Escaper, std::string> UrlEscaperFor(const EscapeContext& c, Escaper e) {
  switch (c.url) {
    case UrlPart::kNone:
      e.kind = EscKind::kUrlStart;
      return e;
    case UrlPart::kPreQuery:
      e.kind = EscKind::kUrlPart;
      return e;
    case UrlPart::kQueryOrFrag:
      e.kind = EscKind::kUrlQuery;
      return e;
    default:
      return fmt::format("a value in {} could be in a URL's path or its query", c.Describe());
  }
}

// The escaper of a value that stands in `c` (already nudged), or an error
// text; `after` is set to the state the text after the value goes on in.
std::variant<Escaper, std::string> EscaperFor(EscapeContext& c, State& after) {
  Escaper e;
  e.delim = c.delim;
  after = c.state;
  switch (c.state) {
    case State::kText:
      e.kind = EscKind::kHtml;
      return e;
    case State::kRcdata:
      e.kind = EscKind::kRcdata;
      return e;
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return std::string("a value cannot stand as a tag name");
    case State::kAttrName:
      e.kind = EscKind::kAttrName;
      after = State::kValueNameEnd;
      return e;
    case State::kAttr:
      e.kind = EscKind::kAttr;
      return e;
    case State::kHtmlCmt:
    case State::kJsBlockCmt:
    case State::kJsLineCmt:
    case State::kCssBlockCmt:
    case State::kCssLineCmt:
      e.kind = EscKind::kDrop;
      return e;
    case State::kUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
      return UrlEscaperFor(c, e);
    case State::kSrcset:
      e.kind = EscKind::kSrcset;
      return e;
    case State::kJs:
      e.kind = EscKind::kJsVal;
      c.js = JsCtx::kDivOp;
      return e;
    case State::kJsDqStr:
    case State::kJsSqStr:
      e.kind = EscKind::kJsStr;
      return e;
    case State::kJsRegexp:
      e.kind = EscKind::kJsRegexp;
      return e;
    case State::kJsTmplLit:
      return std::string("a value cannot stand in a JS template literal");
    case State::kCss:
      e.kind = EscKind::kCssVal;
      return e;
    case State::kCssDqStr:
    case State::kCssSqStr:
      e.kind = EscKind::kCssStr;
      return e;
    default:
      return fmt::format("a value cannot stand in {}", c.Describe());
  }
}

}  // namespace

EscapeContext Compiler::CompileAction(Target& t, const Node& n, EscapeContext c) {
  if (!n.pipe->decl.empty()) {
    t.Emit(Op::kBind, n);
    return c;
  }
  if (n.pipe->uses_embed && c.state != State::kText) {
    return t.Fail(n, fmt::format("embed stands in {}; it must stand in HTML text", c.Describe()));
  }
  if (c.state == State::kAttrName) {
    // Part of the name is template text: the whole name, and so what its
    // value holds, would be known only at render time.
    return t.Fail(
        n, fmt::format("a value cannot finish the attribute name begun in {}", c.Describe()));
  }
  c = Nudge(c);
  State after;
  auto e = EscaperFor(c, after);
  if (auto* msg = std::get_if<std::string>(&e)) return t.Fail(n, std::move(*msg));
  std::size_t i = t.Emit(Op::kWrite, n);
  Instr& in = t.code()[i];
  in.esc = std::get<Escaper>(e);
  in.write = TextEscaperFor(in.esc);
  if (t.fast && in.field) t.Reuse(i);
  c.state = after;
  return c;
}

// Where a construct with an else branch ends: `branch` jumps to the else
// branch (or past the construct) when its test fails; the body has been
// compiled and ended in `body`.
EscapeContext Compiler::CompileAlt(Target& t, const Node& n, EscapeContext c, EscapeContext body,
                                   std::size_t branch) {
  const char* word = n.kind == NodeKind::kIf ? "if" : n.kind == NodeKind::kWith ? "with" : "range";
  EscapeContext alt = c;
  if (n.alt.empty()) {
    t.code()[branch].target = t.Here();
  } else {
    std::size_t jump = t.Emit(Op::kJump, n);
    t.code()[jump].pipe = nullptr;
    t.code()[branch].target = t.Here();
    const std::size_t mark = t.kept.size();
    alt = CompileList(t, n.alt, c);
    if (alt.state == State::kError) return alt;
    t.Forget(mark);
    t.code()[jump].target = t.Here();
  }
  EscapeContext joined = Join(body, alt);
  if (joined.state == State::kError) {
    return t.Fail(n, fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", word,
                                 body.Describe(), alt.Describe()));
  }
  return joined;
}

EscapeContext Compiler::CompileIf(Target& t, const Node& n, EscapeContext c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  std::size_t branch = t.Emit(Op::kIf, n);
  const std::size_t mark = t.kept.size();
  EscapeContext body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  t.Forget(mark);
  return CompileAlt(t, n, c, body, branch);
}

EscapeContext Compiler::CompileWith(Target& t, const Node& n, EscapeContext c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  std::size_t branch = t.Emit(Op::kWithBegin, n);
  std::int32_t local = t.out.nlocals++;
  t.code()[branch].local = local;
  std::vector<Target::Kept> outer = std::exchange(t.kept, {});
  EscapeContext body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  t.kept = std::move(outer);
  std::size_t end = t.Emit(Op::kWithEnd, n);
  t.code()[end].local = local;
  return CompileAlt(t, n, c, body, branch);
}

// In {{range $i, $a := ...}}, $a is dot at the start of each turn: a call
// with $a as its argument that is the body's first action passes dot.
const Node* Compiler::ItemCall(const Node& range) {
  const std::vector<int>& decl = range.pipe->decl;
  if (decl.empty()) return nullptr;
  for (const Node& n : range.body) {
    if (n.kind == NodeKind::kText) continue;
    const Pipe* p = n.pipe.get();
    if (n.kind != NodeKind::kTemplate || !p || !PlainArgument(p) ||
        p->operand->kind != Arg::Kind::kVar || p->operand->slot != decl.back()) {
      return nullptr;
    }
    return &n;
  }
  return nullptr;
}

EscapeContext Compiler::CompileRange(Target& t, const Node& n, EscapeContext c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  std::size_t branch = t.Emit(Op::kRangeBegin, n);
  std::int32_t local = t.out.nlocals++;
  t.code()[branch].local = local;
  const std::size_t body_start = t.code().size();
  const int nlocals = t.out.nlocals;
  const std::size_t label = t.label;
  t.dot_call = ItemCall(n);
  std::vector<Target::Kept> outer = std::exchange(t.kept, {});
  EscapeContext body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  // The loop runs its body again from where the body ended.
  EscapeContext loop = Join(c, body);
  if (loop.state == State::kError) {
    return t.Fail(n, fmt::format("{{{{range}}}} loop body ends in {}, not in {} where it began",
                                 body.Describe(), c.Describe()));
  }
  if (loop != c) {
    t.code().resize(body_start);
    t.out.nlocals = nlocals;
    t.label = label;
    t.dot_call = ItemCall(n);
    t.kept.clear();
    EscapeContext again = CompileList(t, n.body, loop);
    if (again.state == State::kError) return again;
    if (Join(loop, again) != loop) {
      return t.Fail(n, fmt::format("{{{{range}}}} loop body ends in {}, not in {}",
                                   again.Describe(), loop.Describe()));
    }
  }
  t.kept = std::move(outer);
  std::size_t next = t.Emit(Op::kRangeNext, n);
  t.code()[next].local = local;
  t.code()[next].target = static_cast<std::int32_t>(body_start);
  return CompileAlt(t, n, c, loop, branch);
}

namespace {

// Called templates of at most this many instructions are copied into their
// callers.
constexpr std::size_t kMaxInline = 64;

bool ReadsVariable(const Pipe& p);

bool ReadsVariable(const Arg& a) {
  return a.kind == Arg::Kind::kVar || (a.pipe && ReadsVariable(*a.pipe));
}

// Whether a pipeline declares, assigns or reads a variable ("$" included).
bool ReadsVariable(const Pipe& p) {
  if (!p.decl.empty()) return true;
  for (const Cmd& c : p.cmds) {
    for (const Arg& a : c.args) {
      if (ReadsVariable(a)) return true;
    }
  }
  return false;
}

// Whether a compiled template can run inside its caller's frame: it is
// small and has no variables of its own, "$" included, which would be the
// caller's there.
bool Inlinable(const Compiled& callee) {
  if (!callee.done || callee.recursive || callee.err || callee.src->nvars != 1 ||
      callee.code.size() > kMaxInline) {
    return false;
  }
  for (const Instr& in : callee.code) {
    if (in.pipe && ReadsVariable(*in.pipe)) return false;
  }
  return true;
}

}  // namespace

EscapeContext Compiler::CompileCall(Target& t, const Node& n, EscapeContext c) {
  if (n.pipe && n.pipe->uses_embed) return t.Fail(n, "embed cannot be a template's argument");
  c = Nudge(c);
  Compiled* callee = Get(n.text, c);
  if (t.fast && callee && Inlinable(*callee)) {
    const Pipe* p = n.pipe.get();
    const bool dot =
        &n == t.dot_call || (p && PlainArgument(p) && p->operand->kind == Arg::Kind::kDot);
    Inline(t, n, *callee, dot);
    return callee->end;
  }
  std::size_t i = t.Emit(Op::kCall, n);
  t.code()[i].callee = callee;
  t.code()[i].name = n.text;
  if (!callee) return c;
  if (!callee->done) {
    // A recursive call: assume it ends where it began; checked in Get.
    callee->recursive = true;
    return c;
  }
  if (callee->err) {
    if (!t.err) t.err = callee->err;
    return ErrorCtx();
  }
  return callee->end;
}

// Copies the callee's program in place of the call: its jumps and locals
// move along, and dot is the call's argument while it runs, given back at
// its end. A call with dot as its argument needs neither.
void Compiler::Inline(Target& t, const Node& n, const Compiled& callee, bool dot) {
  std::int32_t local = -1;
  if (!dot) {
    const std::size_t begin = t.Emit(Op::kInline, n);
    local = t.out.nlocals++;
    t.code()[begin].local = local;
  }
  const std::int32_t locals = t.out.nlocals;
  t.out.nlocals += callee.nlocals;
  const auto at = static_cast<std::int32_t>(t.code().size());
  for (const Instr& in : callee.code) {
    Instr& copy = t.code().emplace_back(in);
    if (copy.target >= 0) copy.target += at;
    if (copy.local >= 0) copy.local += locals;
  }
  Instr& end = t.code().back();  // the callee's kEnd, with its last text
  end.op = dot ? Op::kText : Op::kWithEnd;
  end.local = local;
  end.line = n.line;
  end.tmpl = &t.out.name;
}

}  // namespace platform::view::detail
