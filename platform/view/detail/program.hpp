#pragma once

// Private to platform/view: the compiled form of a template (a flat list of
// instructions per start context), the compiler that makes it and the
// runner that executes it.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/view/detail/escape.hpp"
#include "platform/view/detail/escape_context.hpp"
#include "platform/view/detail/sink.hpp"
#include "platform/view/detail/tree.hpp"
#include "platform/view/engine.hpp"
#include "platform/view/value.hpp"

namespace platform::view::detail {

// Each template, for each context it starts in, becomes a flat list of
// instructions. Static text between actions is one segment, branches and
// loops are jumps, a template call points at its target (a small one is
// copied in place instead) and an action carries the escaper chosen for
// where it stands.

struct Compiled;

enum class Op : std::uint8_t {
  kText,        // only `text`, which every instruction writes first
  kWrite,       // evaluate `pipe`, write the result escaped with `esc`
  kBind,        // evaluate `pipe`, which declares or assigns a variable
  kJump,        // go on at `target`
  kIf,          // evaluate `pipe`; when false go on at `target`
  kWithBegin,   // evaluate `pipe` into `local`; when false go on at `target`,
                // else the result becomes dot
  kWithEnd,     // dot is what it was before the with (or the inlined
                // call) in `local`
  kRangeBegin,  // evaluate `pipe` into `local`; when empty go on at
                // `target`, else dot is the first item
  kRangeNext,   // the next item of `local` becomes dot and the body starts
                // again at `target`; after the last, dot is restored
  kCall,        // run `callee` with the result of `pipe` (or nil) as dot
  kEnd,         // the program is over; every program ends with one
  // Chosen once a template is compiled, for the common shapes of the ones
  // above; each falls back to the general one when its data is not of the
  // expected kind.
  kWriteField,      // kWrite of one text field of dot ({{.Title}})
  kWriteFieldHtml,  // the same written as HTML text or a quoted attribute
  kWriteFieldUrl,   // the same written as a URL path in a quoted attribute
  kWriteDot,        // kWrite of dot itself ({{.}})
  kIfField,         // kIf on one field of dot ({{if .Image}}, {{if not .Image}})
  kWithField,       // kWithBegin on one field of dot ({{with .PreviewText}})
  kCallVar,         // kCall whose argument is dot or a variable, or none
  kIfIntTest,       // kIf calling a registered function's IntTest form
  // A called template copied into its caller's program (a small one that
  // declares and reads no variables, so it needs no frame of its own).
  kInline,     // evaluate `pipe` (or nil) into `local`; it becomes dot
  kInlineVar,  // kInline whose argument is dot or a variable, or none
  // (it ends with a kWithEnd)
  // A field of dot written again with the same escaper, where dot cannot
  // have changed since ({{.URL}} thrice in one card): the first write keeps
  // where its bytes went in `local`, and the later ones copy those bytes.
  // Only a text member read in place and a map's value are kept: a record
  // that computes its fields may answer differently the next time.
  kWriteKeep,   // kWriteField that keeps its bytes
  kWriteAgain,  // kWriteField that copies the kept bytes, if there are any
  // A condition on one field of dot whose body only writes that field
  // between two texts: {{if .Image}}<img src="{{.Image}}">{{end}} and
  // {{with .Text}}<p>{{.}}</p>{{end}}. The field is read once, the body's
  // texts are those of the steps after this one (which stay, for the
  // general path), and `skip` goes past the body.
  kIfFieldWrite,
  kWithFieldWrite,
};

// An instruction as the compiler makes it.
struct Instr {
  Op op = Op::kText;
  Escaper esc;                  // kWrite
  bool negated = false;         // the field's test is `not`
  bool writes_dot = false;      // kWrite of dot itself ({{.}})
  bool again = false;           // kWrite that copies the bytes kept in `local`
  std::int32_t target = -1;     // jumps
  std::int32_t local = -1;      // with, range and inlined call: their local of the frame;
                                // a write that keeps its bytes or copies kept ones: theirs
  std::int32_t line = 0;        // for messages
  TextEscaper write = nullptr;  // kWrite: how a text is written with `esc`
  // kWrite, kIf and kWithBegin of one field of dot ({{.Title}},
  // {{if not .Image}}, {{with .PreviewText}}): its cache, to read a text
  // member in place.
  const FieldCache* field = nullptr;
  const Pipe* pipe = nullptr;        // may be null for kCall
  const Compiled* callee = nullptr;  // kCall; null: no such template
  // Text written before the instruction runs: the static text that stood
  // before its action (for kText, all there is).
  std::string text;
  std::string name;  // kCall: the callee's name, for messages
  // The template the instruction comes from, for messages: its own or, when
  // it was inlined, the callee's.
  const std::string* tmpl = nullptr;
};

// The condition of a kIfIntTest ({{if gridsep $i (len $)}}): the
// function's integer form and where each argument is read from.
struct IntCall {
  struct Operand {
    enum class From : std::uint8_t {
      kDot,    // dot itself
      kVar,    // variable `slot`, no fields after it
      kConst,  // the literal `value`
      kChain,  // anything else `arg` names (fields after the operand)
    };
    From from = From::kChain;
    bool len = false;  // the length of it, for (len X)
    int slot = 0;
    std::int64_t value = 0;
    const Arg* arg = nullptr;  // the operand, or the X of (len X)
  };
  bool (*test)(const std::int64_t* args) = nullptr;
  std::uint32_t n = 0;
  Operand args[Pipe::kMaxDirectArgs];
};

// An instruction as the runner reads it: what the common paths need, in 64
// bytes, with the fast form of its kind (kWriteField and the like); the
// rarer paths read the rest from `instr`. (Not over-aligned: the vector's
// allocator need not honour it in every build.)
struct Step {
  Op op = Op::kText;
  bool negated = false;
  // The form of KeptEscape that holds what `write` writes (KeptFormOf).
  KeptEscape::Form form = KeptEscape::kNone;
  std::uint32_t tn = 0;   // the static text: `tn` bytes at `tp`, padded
  std::int32_t skip = 0;  // jumps: how many steps on from this one they land
  std::int32_t local = -1;
  const char* tp = nullptr;
  TextEscaper write = nullptr;
  union {
    const FieldCache* field = nullptr;
    const IntCall* int_call;  // kIfIntTest
    const Compiled* callee;   // kCallVar
  };
  const Pipe* pipe = nullptr;
  // Where the runner's loop handles `op` for a text of `tn` bytes
  // (StepHandlers), so that going on to a step is one indirect jump.
  const void* handler = nullptr;
  const Instr* instr = nullptr;
};
static_assert(sizeof(Step) == 64);

// How a step's static text is copied: not at all (class 0), in one, two or
// three whole blocks of Sink::kPad bytes (classes 1 to 3), or in a loop of
// blocks (class 4).
constexpr std::size_t kTextClasses = 5;
constexpr std::size_t TextClassOf(std::size_t n) {
  return n == 0 ? 0 : n <= 3 * Sink::kPad ? (n + Sink::kPad - 1) / Sink::kPad : 4;
}

// The runner's handlers: for each Op, in the order of the enumerators, one
// per text class.
std::span<const void* const> StepHandlers();

struct Compiled {
  std::string name;
  const Parsed* src = nullptr;
  std::vector<Instr> code;
  // The same program as the runner reads it, and the instructions' texts
  // one after another, each followed by Sink::kPad zero bytes, so that they
  // are copied in whole blocks.
  std::vector<Step> steps;
  std::string texts;
  std::vector<IntCall> int_calls;  // what the kIfIntTest steps point at
  int nlocals = 0;                 // with, range, inlined calls and kept writes: one local each
  EscapeContext start;
  EscapeContext end;
  Error err;  // the template cannot be escaped in `start`
  bool done = false;
  bool recursive = false;  // called from inside itself while compiling
};

// A registered function: id kBuiltinCount + its place among them.
struct UserFunc {
  std::string name;
  Func fn;
  IntTest fast;  // its integer form, where it has one
};

// Compiles templates on demand, memoising per (name, start context).
class Compiler {
 public:
  // `funcs` are the registered functions, for their integer forms; with
  // CompileMode::kGeneral every step is a general one (`parsed` must have
  // been parsed in that mode too).
  explicit Compiler(const std::map<std::string, Parsed, std::less<>>& parsed,
                    std::span<const UserFunc> funcs = {}, CompileMode mode = CompileMode::kFast)
      : parsed_(parsed), funcs_(funcs), fast_(mode == CompileMode::kFast) {}
  // The compiled template, or null when no template has that name.
  Compiled* Get(const std::string& name, EscapeContext start);
  std::vector<std::unique_ptr<Compiled>> Take() { return std::move(store_); }

 private:
  struct Target;
  EscapeContext CompileList(Target& t, const std::vector<Node>& in, EscapeContext c);
  EscapeContext CompileNode(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileText(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileAction(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileIf(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileWith(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileRange(Target& t, const Node& n, EscapeContext c);
  EscapeContext CompileCall(Target& t, const Node& n, EscapeContext c);
  void Inline(Target& t, const Node& n, const Compiled& callee, bool dot);
  static const Node* ItemCall(const Node& range);
  EscapeContext CompileAlt(Target& t, const Node& n, EscapeContext c, EscapeContext body,
                           std::size_t branch);
  const std::map<std::string, Parsed, std::less<>>& parsed_;
  std::span<const UserFunc> funcs_;
  bool fast_;
  std::map<std::pair<std::string, std::uint32_t>, Compiled*> memo_;
  std::vector<std::unique_ptr<Compiled>> store_;
};

struct Program {
  std::vector<UserFunc> funcs;
};

// Renders `t` with `data` into `out`; `page` is what embed places (may be
// null); about `expect` bytes are likely.
Error Execute(const Program& prog, const Compiled& t, const Value& data, const Compiled* page,
              std::string& out, std::size_t expect);

}  // namespace platform::view::detail
