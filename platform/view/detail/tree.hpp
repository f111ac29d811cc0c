#pragma once

// Private to platform/view: the parse tree of a template file, and the parser
// that makes it (the field caches its chains carry are in field_cache.hpp).
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/view/detail/field_cache.hpp"
#include "platform/view/engine.hpp"
#include "platform/view/value.hpp"

namespace platform::view::detail {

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
  kSlice,
  kEmbed,
  kBuiltinCount,
};

// The table a parse resolves function names against.
using FuncNames = std::unordered_map<std::string, int>;
FuncNames BuiltinNames();

struct Pipe;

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
  // kPipe of the shape `(len X)` with X a plain operand (not a function or
  // a pipeline) and no fields after the parenthesis: X, whose length the
  // renderer takes directly.
  const Arg* len_of = nullptr;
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
  // One command calling a registered function whose arguments are all
  // plain operands or lengths of them ({{if gridsep $i (len $)}}), with at
  // most kMaxDirectArgs of them: the renderer calls it without the general
  // machinery.
  bool direct_call = false;
  static constexpr std::size_t kMaxDirectArgs = 4;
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
// With CompileMode::kGeneral no pipeline is marked for a direct evaluation
// (simple, negated, direct_call, len_of) and no field has a cache, so the
// renderer takes its general paths and reads records by name.
Result<std::vector<Parsed>> ParseFile(std::string_view text, std::string_view name,
                                      std::string_view file, const FuncNames& funcs,
                                      CompileMode mode = CompileMode::kFast);

}  // namespace platform::view::detail
