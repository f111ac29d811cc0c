#pragma once

// Helpers of the static file handler, kept apart so that they can be tested
// and fuzzed on their own. Private to platform/http.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http::detail {

// Turns a raw request path into a clean absolute path: percent-escapes
// decoded (a malformed escape stays as it is), empty and "." segments
// dropped, ".." removing the segment before it and never climbing above "/".
// The result starts with "/" and has no trailing "/" (unless it is "/").
// Sets `has_nul` when the decoded path holds a NUL byte.
std::string CleanPath(std::string_view raw, bool& has_nul);

// The content type for a file name's extension (letter case aside), or "".
std::string_view ContentTypeByExtension(std::string_view file_name);

// The content type guessed from a file's first bytes (at most 512 count),
// in the manner of the WHATWG sniffing rules; "application/octet-stream" when
// nothing fits and the data looks binary.
std::string_view SniffContentType(std::string_view data);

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
