#pragma once

// Compression of answers made for one request (an administration page, the
// editor's preview), which no kept answer covers.

#include <cstddef>

#include "platform/http/ctx.hpp"

namespace platform::http {

// A middleware step that runs the rest of the chain, then compresses its
// answer when it is worth it: status 200, a type of text (IsCompressible),
// at least `min_bytes` long, no Content-Encoding and no entity tag of its
// own yet (a tag names the bare bytes), and a coding the request's
// Accept-Encoding chooses. Such an answer says "Vary: Accept-Encoding" in
// every coding. The compressing runs on a small pool of threads of its own,
// off the event loop, so a large page never holds the other connections of
// its thread; the form replaces the body only when it is smaller.
Handler CompressLarge(std::size_t min_bytes = 8192);

}  // namespace platform::http
