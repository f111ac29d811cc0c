#pragma once

// The error handler that finishes every request that ended in an error.

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::errorpage {

// Finishes every request that ended in an error: the Russian not-found or
// internal-error page, and an alert mail for internal errors with a text.
platform::http::ErrorHandler initErrorHandler(const interfaces::IApp& app);

}  // namespace quillmere::errorpage
