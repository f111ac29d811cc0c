#include "platform/smtp/wire.hpp"

#include <array>

namespace platform::smtp {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr std::array<signed char, 256> kTable = MakeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, std::size_t* bad_at) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int n = 0;    // symbols of the current quantum
  int pad = 0;  // "=" seen in the current quantum
  bool done = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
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
      int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return bad();
      quad[n++] = static_cast<unsigned>(v);
    }
    if (n == 4) {
      unsigned v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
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

std::string DotStuff(std::string_view msg) {
  enum { kBegin, kBeginLine, kCR, kData } state = kBegin;
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  for (char c : msg) {
    switch (state) {
      case kBegin:
      case kBeginLine:
        state = kData;
        if (c == '.') out += '.';
        [[fallthrough]];
      case kData:
        if (c == '\r') state = kCR;
        if (c == '\n') {
          out += '\r';
          state = kBeginLine;
        }
        break;
      case kCR:
        state = kData;
        if (c == '\n') state = kBeginLine;
        break;
    }
    out += c;
  }
  switch (state) {
    case kBegin:
    case kData:
      out += "\r\n";
      break;
    case kCR:
      out += '\n';
      break;
    case kBeginLine:
      break;
  }
  out += ".\r\n";
  return out;
}

}  // namespace platform::smtp
