#pragma once

// Private to platform/view: the functions every template may call that need
// nothing but their arguments (and, or and embed are part of the runner),
// and the value helpers they share with it.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/view/value.hpp"

namespace platform::view::detail {

// Whether a value counts as true in a condition.
bool Truth(const Value& v);

// The length `len` gives of a text (in bytes), a list or a map; false for
// any other kind.
[[gnu::always_inline]] inline bool LengthOf(const Value& v, std::size_t& n) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      n = v.as_text().size();
      return true;
    case Value::Kind::kList:
      n = v.as_list().size();
      return true;
    case Value::Kind::kMap:
      n = v.as_map().size();
      return true;
    default:
      return false;
  }
}

// The name of a value's kind in messages ("text", "list", ...).
std::string_view KindName(const Value& v);

// Calls the built-in function `id` (not, len, index, eq, ne, lt, le, gt,
// ge, print, printf) named `name` with `args`. The result is either
// `scratch` or a value that lives as long as the arguments; a failure is
// the message for the template's error.
Result<const Value*> CallBuiltin(int id, std::string_view name, std::span<const Value* const> args,
                                 Value& scratch);

// Go's fmt.Sprintf for the verbs templates use: %d %x %X %f %F %e %g %t %c
// %q %s %v and %%, with flags, width and precision.
std::string Printf(std::string_view format, std::span<const Value* const> args);

}  // namespace platform::view::detail
