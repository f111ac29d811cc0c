#pragma once

// The parts of conditional requests that need no request: HTTP dates and
// If-None-Match lists, kept apart so that they can be tested and fuzzed on
// their own. Private to platform/http.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http::detail {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of a UTC time.
std::string FormatHttpDate(std::time_t t);
// Writes the 29 characters of FormatHttpDate into `out`.
void FormatHttpDate(std::time_t t, char out[29]);

// Parses an HTTP date in the IMF-fixdate form, the obsolete RFC 850 form or
// the asctime form; nothing when it is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// Whether an If-None-Match value holds `etag` by the weak comparison (the
// opaque tags equal, either or both marked W/), or is "*". A value that is
// not a list of entity tags matches nothing from the point where it breaks.
bool EtagListMatches(std::string_view list, std::string_view etag);

}  // namespace platform::http::detail
