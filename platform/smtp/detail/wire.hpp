#pragma once

// The DATA encoding of the SMTP conversation, shared by the client and its
// tests (Base64 is platform/core/base64.hpp).

#include <string>
#include <string_view>

namespace platform::smtp {

// Copies `msg` the way DATA must carry it: every LF without a CR before it
// gets one, a "." that starts a line is doubled, and the terminating line "."
// follows (after a CR LF when the text does not end with one).
std::string DotStuff(std::string_view msg);

}  // namespace platform::smtp
