#pragma once

// Result: a value or the error that kept it from being made.

#include <expected>

#include "platform/core/error.hpp"

namespace platform {

// A value or the error that kept it from being made.
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
