#pragma once

// Private to platform/view: the parse tree, the HTML contexts, the compiled
// (escaped) tree and the pieces of the renderer. Nothing outside this folder
// includes it, except this folder's tests, the fuzz target and the benchmark.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/view/engine.hpp"
#include "platform/view/value.hpp"

namespace platform::view::detail {

// ---------------------------------------------------------------------------
// Parse tree

// Functions every template may call; user functions are numbered after them.
enum Builtin : int {
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kEmbed,
  kBuiltinCount,
};

// The table a parse resolves function names against.
using FuncNames = std::unordered_map<std::string, int>;
FuncNames BuiltinNames();

struct Pipe;

// One field of a chain, with the number each record type met there gives
// that field name (Record::FieldIndex), so a render reads records by number
// instead of by name. Safe to use from renders running in parallel: the
// entries are only ever added, each whole before it is published.
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache&) = delete;
  FieldCache& operator=(const FieldCache&) = delete;
  ~FieldCache();
  // Reads field `name` of `r` into `out`; false when `r` has no such field.
  bool Get(const Record& r, std::string_view name, Value& out) const;

 private:
  struct Entry {
    const std::type_info* type;
    int index;  // -1: the type does not number this field
    const Entry* next;
  };
  // Types a field may remember; a field read from more kinds of record than
  // this reads the others by name.
  static constexpr int kMaxTypes = 8;
  int Index(const Record& r, std::string_view name) const;
  // The first type met, held in place: `first_index_` is written before
  // `first_type_` is published, by the one render that claimed it.
  mutable std::atomic<const std::type_info*> first_type_{nullptr};
  mutable std::atomic<int> first_index_{-1};
  mutable std::atomic<bool> first_claimed_{false};
  mutable std::atomic<const Entry*> head_{nullptr};
  mutable std::atomic<int> count_{0};
};

// One operand of a command: `.`, `$x`, a function name, a literal or a
// parenthesised pipeline, followed by a chain of field names.
struct Arg {
  enum class Kind : std::uint8_t { kDot, kVar, kFunc, kConst, kPipe };
  Kind kind = Kind::kDot;
  int slot = 0;                // kVar: the variable's slot in its template's frame
  int func = -1;               // kFunc: resolved function id, -1 when the name is unknown
  std::string name;            // kFunc name, kVar name (for messages)
  Value constant;              // kConst
  std::unique_ptr<Pipe> pipe;  // kPipe
  std::vector<std::string> fields;
  std::unique_ptr<FieldCache[]> caches;  // one per field; may be null
};

struct Cmd {
  std::vector<Arg> args;
};

struct Pipe {
  std::vector<int> decl;  // slots declared (:=) or assigned (=)
  bool assign = false;    // "=" rather than ":="
  std::vector<Cmd> cmds;
  int line = 0;
  bool uses_embed = false;
  // One operand that is `.`, a variable or a literal with its fields: the
  // common {{.Title}} shape, which the renderer evaluates directly.
  bool simple = false;
  // `not` of one such operand ({{if not .Image}}), which an if tests
  // directly.
  bool negated = false;
  // The one operand of a simple or negated pipeline.
  const Arg* operand = nullptr;
};

enum class NodeKind : std::uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate };

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 0;
  std::string text;                  // kText: raw text; kTemplate: callee name
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith, kTemplate (may be null)
  std::vector<Node> body;
  std::vector<Node> alt;  // else branch
};

// One named template as parsed: a file's own text or a define/block.
struct Parsed {
  std::string name;
  std::string file;  // file it came from, relative to the directory
  std::vector<Node> body;
  int nvars = 1;  // frame size; slot 0 is "$"
  int last_line = 1;
  bool is_file = false;  // a file's own text, not a define or block
};

// Parses one file: its own template under `name` plus every define/block it
// holds. `file` names it in error messages ("template: FILE:LINE:COL: ...").
Result<std::vector<Parsed>> ParseFile(std::string_view text, std::string_view name,
                                      std::string_view file, const FuncNames& funcs);

// ---------------------------------------------------------------------------
// HTML contexts

enum class State : std::uint8_t {
  kText,
  kTagOpen,     // right after "<": a value here would be a tag name
  kEndTagOpen,  // right after "</"
  kTagName,     // a tag name ran to the end of a text: it must end there
  kTag,
  kAttrName,
  kAfterName,
  kNameEnd,       // branches met where one ended inside an attribute name
  kValueNameEnd,  // a value was written as an attribute name
  kBeforeValue,
  kHtmlCmt,
  kRcdata,
  kAttr,
  kUrl,
  kSrcset,
  kJs,
  kJsDqStr,
  kJsSqStr,
  kJsRegexp,
  kJsBlockCmt,
  kJsLineCmt,
  kJsTmplLit,
  kCss,
  kCssDqStr,
  kCssSqStr,
  kCssDqUrl,
  kCssSqUrl,
  kCssUrl,
  kCssBlockCmt,
  kCssLineCmt,
  kError,
};
enum class Delim : std::uint8_t { kNone, kDouble, kSingle, kSpace };
enum class UrlPart : std::uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };
enum class AttrType : std::uint8_t { kNone, kScript, kStyle, kUrl, kSrcset };
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  AttrType attr = AttrType::kNone;
  Element element = Element::kNone;
  friend bool operator==(const Context&, const Context&) = default;
  std::uint32_t Key() const {
    return static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 8 |
           static_cast<std::uint32_t>(url) << 12 | static_cast<std::uint32_t>(js) << 16 |
           static_cast<std::uint32_t>(attr) << 20 | static_cast<std::uint32_t>(element) << 24;
  }
  std::string Describe() const;
};

// The kind of content an attribute's value holds, by attribute name.
AttrType AttrTypeFor(std::string_view name);

// Runs the context machine over a piece of template text. Appends to `out`
// the text as it is written (HTML comments removed) and returns the context
// after it.
Context ProcessText(Context c, std::string_view text, std::string& out);

// How a value is written where an action stands.
enum class EscKind : std::uint8_t {
  kDrop,      // inside a comment: nothing is written
  kHtml,      // HTML text; trusted HTML is written as is
  kRcdata,    // title/textarea text; everything escaped
  kAttrName,  // a tag's attribute name
  kAttr,      // plain attribute value
  kUrlStart,  // URL start: scheme check, then normalised
  kUrlPart,   // URL path: normalised
  kUrlQuery,  // URL query or fragment: percent-encoded
  kSrcset,
  kJsVal,
  kJsStr,
  kJsRegexp,
  kCssVal,
  kCssStr,
};
struct Escaper {
  EscKind kind = EscKind::kHtml;
  Delim delim = Delim::kNone;  // attribute quoting applied after `kind`
};

// The fixed texts written instead of an unsafe value.
inline constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";
inline constexpr std::string_view kUnsafeValue = "ZgotmplZ";

// How a text is written with one escaper: a single call, chosen once per
// action when the template is compiled.
using TextEscaper = void (*)(std::string& out, std::string_view s);
TextEscaper TextEscaperFor(const Escaper& e);

// Writes `v` into `out` escaped with `e`, whose text escaper is `write`.
void WriteValue(std::string& out, const Escaper& e, TextEscaper write, const Value& v);
// The same, looking the text escaper up.
void WriteEscaped(std::string& out, const Escaper& e, const Value& v);
// Writes a text into `out` escaped with `e` (as a text value would be).
void EscapeText(std::string& out, const Escaper& e, std::string_view s);
// Writes the printed form of a value (what {{.}} shows before escaping).
void AppendPrinted(std::string& out, const Value& v);

// ---------------------------------------------------------------------------
// Compiled program: each template, for each context it starts in, becomes a
// flat list of instructions. Static text between actions is one segment,
// branches and loops are jumps, a template call points at its target and an
// action carries the escaper chosen for where it stands.

struct Compiled;

enum class Op : std::uint8_t {
  kText,        // only `text`, which every instruction writes first
  kWrite,       // evaluate `pipe`, write the result escaped with `esc`
  kBind,        // evaluate `pipe`, which declares or assigns a variable
  kJump,        // go on at `target`
  kIf,          // evaluate `pipe`; when false go on at `target`
  kWithBegin,   // evaluate `pipe` into `local`; when false go on at `target`,
                // else the result becomes dot
  kWithEnd,     // dot is what it was before the with in `local`
  kRangeBegin,  // evaluate `pipe` into `local`; when empty go on at
                // `target`, else dot is the first item
  kRangeNext,   // the next item of `local` becomes dot and the body starts
                // again at `target`; after the last, dot is restored
  kCall,        // run `callee` with the result of `pipe` (or nil) as dot
};

struct Instr {
  Op op = Op::kText;
  Escaper esc;                       // kWrite
  std::int32_t line = 0;             // for messages
  std::int32_t target = -1;          // jumps
  std::int32_t local = -1;           // with and range: their local of the frame
  const Pipe* pipe = nullptr;        // may be null for kCall
  TextEscaper write = nullptr;       // kWrite: how a text is written with `esc`
  const Compiled* callee = nullptr;  // kCall; null: no such template
  // Text written before the instruction runs: the static text that stood
  // before its action (for kText, all there is).
  std::string text;
  std::string name;  // kCall: the callee's name, for messages
};

struct Compiled {
  std::string name;
  const Parsed* src = nullptr;
  std::vector<Instr> code;
  int nlocals = 0;  // with and range instructions, each one local
  Context start;
  Context end;
  Error err;  // the template cannot be escaped in `start`
  bool done = false;
  bool recursive = false;  // called from inside itself while compiling
};

// Compiles templates on demand, memoising per (name, start context).
class Compiler {
 public:
  explicit Compiler(const std::map<std::string, Parsed, std::less<>>& parsed) : parsed_(parsed) {}
  // The compiled template, or null when no template has that name.
  Compiled* Get(const std::string& name, Context start);
  std::vector<std::unique_ptr<Compiled>> Take() { return std::move(store_); }

 private:
  struct Target;
  Context CompileList(Target& t, const std::vector<Node>& in, Context c);
  Context CompileNode(Target& t, const Node& n, Context c);
  Context CompileText(Target& t, const Node& n, Context c);
  Context CompileAction(Target& t, const Node& n, Context c);
  Context CompileIf(Target& t, const Node& n, Context c);
  Context CompileWith(Target& t, const Node& n, Context c);
  Context CompileRange(Target& t, const Node& n, Context c);
  Context CompileCall(Target& t, const Node& n, Context c);
  Context CompileAlt(Target& t, const Node& n, Context c, Context body, std::size_t branch);
  const std::map<std::string, Parsed, std::less<>>& parsed_;
  std::map<std::pair<std::string, std::uint32_t>, Compiled*> memo_;
  std::vector<std::unique_ptr<Compiled>> store_;
};

// ---------------------------------------------------------------------------
// Execution

struct Program {
  std::vector<Func> funcs;  // user functions, id kBuiltinCount + i
  std::vector<std::string> func_names;
};

// Renders `t` with `data` into `out`; `page` is what embed places (may be null).
Error Execute(const Program& prog, const Compiled& t, const Value& data, const Compiled* page,
              std::string& out);

}  // namespace platform::view::detail
