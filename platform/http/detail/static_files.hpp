#pragma once

// The parts of the static file handler (static_files.cpp) that read no file:
// the clean path of a request and the content type of a file, kept apart so
// that they can be tested and fuzzed on their own. Private to platform/http.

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

}  // namespace platform::http::detail
