#pragma once

// The administration routes' numeric path parameter.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler::admin {

// The path parameter id as an integer. The routes' integer constraint lets
// only such texts through (an optional sign and decimal digits within 64
// bits); anything else would be a failure of the request.
inline platform::Result<std::int64_t> PathID(const platform::http::Ctx& ctx) {
  std::string_view text = ctx.Param("id");
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t id = 0;
  auto [ptr, ec] = std::from_chars(begin, end, id);
  if (begin == end || ec != std::errc() || ptr != end) {
    return std::unexpected(platform::Error("id: not an integer: " + std::string(text)));
  }
  return id;
}

}  // namespace quillmere::handler::admin
