#pragma once

// Conditional GET and HEAD: the validators an answer carries (ETag,
// Last-Modified) and the 304 for a client whose copy is current.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/ctx.hpp"

namespace platform::http {

// The validators of a representation.
struct Validators {
  std::string_view etag;           // a quoted entity tag; "" for none
  std::string_view last_modified;  // the HTTP date of `modified`; "" for none
  std::time_t modified = 0;
};

// The HTTP date of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), for
// Last-Modified.
std::string HttpDate(std::time_t t);

// The time of an HTTP date (IMF-fixdate, RFC 850 or asctime form); nothing
// when it is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// Conditional GET and HEAD: sets ETag and Last-Modified from `v` and tells
// whether the client's copy is current, in which case the response has
// become a 304 with no body (its other headers stay). If-None-Match decides
// when the request has one (weak comparison, "*", lists); otherwise
// If-Modified-Since, when it is a valid date not earlier than `modified`.
// Other methods are never answered 304.
bool AnswerIfNotModified(Ctx& ctx, const Validators& v);

}  // namespace platform::http
