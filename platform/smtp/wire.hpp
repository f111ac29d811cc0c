#pragma once

// Encodings of the SMTP conversation, shared by the client and its tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::smtp {

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);

// Strict standard base64: padding required, no other bytes than the
// alphabet; CR and LF are skipped. None for malformed text, with the offset
// of the first byte in error in `bad_at`.
std::optional<std::string> Base64Decode(std::string_view text, std::size_t* bad_at = nullptr);

// Copies `msg` the way DATA must carry it: every LF without a CR before it
// gets one, a "." that starts a line is doubled, and the terminating line "."
// follows (after a CR LF when the text does not end with one).
std::string DotStuff(std::string_view msg);

}  // namespace platform::smtp
