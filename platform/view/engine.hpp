#pragma once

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
// among the arguments are lent for the length of the call only.
using Func = std::function<Result<Value>(std::span<const Value> args)>;

// Engine loads every template file under one directory once, and renders a
// named template, optionally inside a named layout that places the page with
// a call of "embed". Escaping is worked out per action at load time from the
// HTML context the action stands in. After Load the engine is immutable and
// renders run in parallel without a lock.
class Engine {
 public:
  // `directory` is walked at Load; files whose names end in `extension` become
  // templates named by their relative path without the extension.
  Engine(std::string directory, std::string extension);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a function under a name; call before Load.
  void AddFunc(std::string name, Func fn);

  // Reads and parses the directory once; later calls do nothing. On an error
  // the templates parsed before it stay usable.
  Error Load();

  // Writes template `name` into `out`, wrapped in `layout` when it is not
  // empty. Errors: "render: template X does not exist", "render: layout X
  // does not exist", or the error of a failing template.
  Error Render(std::string& out, std::string_view name, const Value& data,
               std::string_view layout = {}) const;

  // Whether a template of that name is loaded.
  bool Has(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::view
