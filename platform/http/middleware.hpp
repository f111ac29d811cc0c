#pragma once

// The steps a route table chains before its routes (CORS, fixed headers, the
// recovery from exceptions). The static file handler and conditional
// requests have headers of their own, included here for the code that has
// always found them through this one.

#include <string>
#include <utility>
#include <vector>

#include "platform/http/conditional.hpp"
#include "platform/http/server.hpp"
#include "platform/http/static_files.hpp"

namespace platform::http {

// CORS for any origin: every request gets "Origin" in Vary and
// "Access-Control-Allow-Origin: *" and is passed on; an OPTIONS request is
// answered as a preflight (204, the allowed methods, the requested headers
// echoed).
Handler Cors();

// Sets the given response headers, then passes the request on; what later
// steps set replaces them.
Handler WithHeaders(std::vector<std::pair<std::string, std::string>> headers);

// Turns an exception thrown by a later step into an error with the
// exception's text.
Handler Recover();

}  // namespace platform::http
