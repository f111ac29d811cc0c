#pragma once

// The template engine: templates with contextual escaping, loaded once and
// rendered by name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/view/value.hpp"

namespace platform::view {

// A function that templates may call: it takes the evaluated arguments and
// returns a value or an error (which ends the render with that error). Texts
// among the arguments are lent for the length of the call only; a function
// may hand one back lent (Value::Borrow, Value::BorrowHtml), and the engine
// gives the result a copy of its own when the argument lives no longer than
// the call.
using Func = std::function<Result<Value>(std::span<const Value> args)>;

// The integer form of a registered function that gives a truth value: an
// {{if}} whose condition calls the function with `arity` arguments, each a
// variable, dot, a literal or (len X), calls `test` with them directly when
// all of them are integers (a length is one), without making values. With
// arguments of any other kind the function itself is called, and says what
// is wrong. The two must agree wherever both apply. A form of more than
// four arguments is not used.
struct IntTest {
  std::size_t arity = 0;
  bool (*test)(const std::int64_t* args) = nullptr;
};

// How Load turns templates into steps. kFast picks a specialised step for
// each common shape (a field of dot written or tested, a with on one, a
// call with dot or a variable as its argument, a condition calling a
// function's integer form, a small template copied into its caller, a
// field written again copied from its first write) and evaluates a
// pipeline of one operand or of one call of plain operands directly.
// kGeneral uses the general steps only: every pipeline goes through the
// general evaluator, record fields are read by name, every call runs in a
// frame of its own. Both render the same bytes and fail with the same
// errors: kGeneral is the reference the tests and the fuzz target hold
// kFast to. One difference is allowed: a template copied into its caller
// takes no frame, so only kGeneral counts it towards the depth limit of
// calls.
enum class CompileMode : std::uint8_t { kFast, kGeneral };

// Engine loads every template file under one directory once, and renders a
// named template, optionally inside a named layout that places the page with
// a call of "embed". Escaping is worked out per action at load time from the
// HTML context the action stands in. After Load the engine is immutable and
// renders run in parallel without a lock.
//
// A value that cannot be made safe where it stands is replaced by a fixed
// text: "#ZgotmplZ" for a URL whose scheme is not http, https or mailto (and
// for such a srcset entry), "ZgotmplZ" for a CSS value that could leave its
// property, for an attribute name that is not a plain one, and for an empty
// unquoted attribute value. Both are inert wherever they land.
//
// Outside a layout, "embed" yields the text "layout called unexpectedly.".
// A page that fails inside its layout fails the whole render.
class Engine {
 public:
  // `directory` is walked at Load; files whose names end in `extension` become
  // templates named by their relative path without the extension.
  Engine(std::string directory, std::string extension, CompileMode mode = CompileMode::kFast);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a function under a name; call before Load. A function
  // registered again replaces the earlier one, integer form included.
  void AddFunc(std::string name, Func fn);
  void AddFunc(std::string name, Func fn, IntTest fast);

  // Reads and parses the directory once; later calls do nothing. The walk
  // is in lexical order within each directory and stops at the first error
  // (unreadable directory or file, a template that does not parse), which is
  // returned; the templates parsed before it stay usable. A template whose
  // contexts do not meet (an {{if}} whose branches end in different places,
  // a value in a JS template literal or as a tag name, a page that does not
  // end in HTML text) is reported too; rendering it returns that error.
  Error Load();

  // Writes template `name` into `out`, wrapped in `layout` when it is not
  // empty. Errors: "render: template X does not exist", "render: layout X
  // does not exist", or the error of a failing template; on an error `out`
  // is left as it was.
  Error Render(std::string& out, std::string_view name, const Value& data,
               std::string_view layout = {}) const;

  // Whether a template of that name is loaded.
  bool Has(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::view
