#pragma once

// The static file handler: files served from a folder as they are.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/ctx.hpp"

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

}  // namespace platform::http
