#pragma once

// Private to platform/view: the parse tree of a template file, and the parser
// that makes it.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/core/result.hpp"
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
  // Reads field `name` of `r` in place when it is a text member of the
  // record (Record::TextFieldOffset); false when it is not, or when `r` is
  // not of the type met first here.
  [[gnu::always_inline]] bool Text(const Record& r, std::string_view& out) const {
    if (text_type_.load(std::memory_order_acquire) != &typeid(r)) return false;
    out = r.TextAt(first_offset_.load(std::memory_order_relaxed));
    return true;
  }
  // After Text has read `r`'s field: the escaped form the record keeps of
  // it (Record::KeptEscapeOffset), or null.
  [[gnu::always_inline]] const KeptEscape* Kept(const Record& r) const {
    const std::ptrdiff_t offset = kept_offset_.load(std::memory_order_relaxed);
    return offset < 0 ? nullptr : &r.KeptAt(offset);
  }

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
  // The first type met, held in place: `first_index_` and `first_offset_`
  // are written before `first_type_` is published, by the one render that
  // claimed it, and `text_type_` is the same type when the field is a text
  // member of it (its offset is not -1); `kept_offset_` is written before
  // `text_type_`.
  mutable std::atomic<const std::type_info*> text_type_{nullptr};
  mutable std::atomic<std::ptrdiff_t> first_offset_{-1};
  mutable std::atomic<std::ptrdiff_t> kept_offset_{-1};  // of the text member's kept escape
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
