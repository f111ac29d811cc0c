#pragma once

// Standard Base64 with padding (RFC 4648, section 4), the one encoder and
// decoder every layer shares: the SMTP client's AUTH exchange and the
// Authorization header of basic authentication.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

namespace detail {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one alphabet character; -1 for any other byte.
inline constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}();

}  // namespace detail

// `data` in the standard alphabet, padded with "=" to whole groups of four.
inline std::string Encode(std::string_view data) {
  using detail::kAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// What Decode does with CR and LF: refuse them like any other byte outside
// the alphabet, or skip them (an SMTP server may break a challenge's lines).
enum class LineEnds { kRefuse, kSkip };

// Strict standard Base64: whole groups of four, padding required, "=" only
// as the last one or two characters of the last group, no byte outside the
// alphabet (CR and LF aside when `line_ends` skips them). Bits left over in
// the last character are ignored. None for malformed text, with the offset of
// the first byte in error in `bad_at` (the text's size when it ends inside a
// group).
inline std::optional<std::string> Decode(std::string_view text,
                                         LineEnds line_ends = LineEnds::kRefuse,
                                         std::size_t* bad_at = nullptr) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int n = 0;    // symbols of the current group
  int pad = 0;  // "=" seen in the current group
  bool done = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if ((c == '\r' || c == '\n') && line_ends == LineEnds::kSkip) continue;
    auto bad = [&]() -> std::optional<std::string> {
      if (bad_at) *bad_at = pos;
      return std::nullopt;
    };
    if (done) return bad();
    if (c == '=') {
      if (n < 2) return bad();
      ++pad;
      quad[n++] = 0;
    } else {
      const int v = detail::kValues[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return bad();
      quad[n++] = static_cast<unsigned>(v);
    }
    if (n == 4) {
      const unsigned v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out += static_cast<char>(v >> 16);
      if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
      if (pad < 1) out += static_cast<char>(v & 0xFF);
      if (pad > 0) done = true;
      n = 0;
      pad = 0;
    }
  }
  if (n != 0) {
    if (bad_at) *bad_at = text.size();
    return std::nullopt;
  }
  return out;
}

}  // namespace platform::base64
