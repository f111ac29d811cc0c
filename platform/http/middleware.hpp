#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

struct StaticOptions {
  // Served for a path that names a directory.
  std::string index = "index.html";
  // An opened file stays cached this long after its last use.
  std::chrono::milliseconds cache_duration{10000};
  // The URL prefix the handler is mounted under; it is cut from the path
  // before the path is looked up under the root.
  std::string prefix = "/";
  // Headers sent with every file served and with its 304 answers (a
  // "Cache-Control" for files whose name never changes, for instance).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // A missing file ends the request in the not-found error (for a handler
  // registered as a route) instead of passing it on.
  bool missing_is_not_found = false;
};

// The validators of a representation.
struct Validators {
  std::string_view etag;           // a quoted entity tag; "" for none
  std::string_view last_modified;  // the HTTP date of `modified`; "" for none
  std::time_t modified = 0;
};

// The HTTP date of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), for
// Last-Modified.
std::string HttpDate(std::time_t t);

// Conditional GET and HEAD: sets ETag and Last-Modified from `v` and tells
// whether the client's copy is current, in which case the response has
// become a 304 with no body (its other headers stay). If-None-Match decides
// when the request has one (weak comparison, "*", lists); otherwise
// If-Modified-Since, when it is a valid date not earlier than `modified`.
// Other methods are never answered 304.
bool AnswerIfNotModified(Ctx& ctx, const Validators& v);

// Static files from `root`. The request path is decoded and cleaned, so it can
// never leave the root; a directory serves its index file; no listing, no
// byte ranges, no compression. The content type comes from the extension or,
// for an unknown one, from the file's first bytes. Sends Last-Modified and an
// ETag of the file's time (to the nanosecond) and size, and answers 304 as
// AnswerIfNotModified says. A path
// with a NUL byte gets 400 "Are you a hacker?". For a missing file (or a
// directory without an index) the response is cleared (status 200, no content
// type, empty body) and the request passed on, or, with missing_is_not_found,
// ended in NotFound().
Handler Static(std::string root, StaticOptions options = {});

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
