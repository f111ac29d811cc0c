// Titles spelt in Latin letters for addresses and heading anchors.

#include "internal/helpers/translit.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace quillmere::helpers {
namespace {

// а..я (U+0430..U+044F) by GOST 7.79-2000 system B, marks dropped.
constexpr std::string_view kLower[32] = {
    "a", "b", "v", "g", "d", "e", "zh", "z",  "i",  "j",   "k", "l", "m", "n", "o",  "p",
    "r", "s", "t", "u", "f", "x", "cz", "ch", "sh", "shh", "",  "y", "",  "e", "yu", "ya",
};

// The Latin spelling of one code point, lower case; empty for a letter
// that is spelt with nothing (ъ, ь); nullopt-like "\x01" for a separator.
constexpr std::string_view kSeparator = "\x01";

std::string_view Spell(UChar32 c) {
  if (c >= 'a' && c <= 'z')
    return std::string_view("abcdefghijklmnopqrstuvwxyz").substr(c - 'a', 1);
  if (c >= 'A' && c <= 'Z')
    return std::string_view("abcdefghijklmnopqrstuvwxyz").substr(c - 'A', 1);
  if (c >= '0' && c <= '9') return std::string_view("0123456789").substr(c - '0', 1);
  if (c >= 0x0430 && c <= 0x044F) return kLower[c - 0x0430];
  if (c >= 0x0410 && c <= 0x042F) return kLower[c - 0x0410];
  switch (c) {
    case 0x0451:  // ё
    case 0x0401:
      return "yo";
    case 0x0456:  // і (Ukrainian, Belarusian)
    case 0x0406:
      return "i";
    case 0x0457:  // ї
    case 0x0407:
      return "yi";
    case 0x0454:  // є
    case 0x0404:
      return "ye";
    case 0x0491:  // ґ
    case 0x0490:
      return "g";
    case 0x045E:  // ў
    case 0x040E:
      return "u";
    default:
      return kSeparator;
  }
}

bool IsTs(UChar32 c) { return c == 0x0446 || c == 0x0426; }

}  // namespace

std::string Slug(std::string_view title) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const std::int32_t n = static_cast<std::int32_t>(title.size());
  std::string out;
  bool pending_hyphen = false;
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    std::string_view latin = c < 0 ? kSeparator : Spell(c);
    if (IsTs(c)) {
      // "c" before i, e, y, j: look at the next letter's spelling.
      std::string_view next;
      if (i < n) {
        std::int32_t j = i;
        UChar32 d;
        U8_NEXT(s, j, n, d);
        next = d < 0 ? kSeparator : Spell(d);
      }
      if (!next.empty() && next != kSeparator &&
          (next[0] == 'i' || next[0] == 'e' || next[0] == 'y' || next[0] == 'j')) {
        latin = "c";
      }
    }
    if (latin == kSeparator) {
      pending_hyphen = !out.empty();
      continue;
    }
    if (latin.empty()) continue;
    if (pending_hyphen) out += '-';
    pending_hyphen = false;
    out += latin;
  }
  if (out.size() > kSlugMax) {
    std::size_t cut = out.rfind('-', kSlugMax);
    out.resize(cut == std::string::npos || cut == 0 ? kSlugMax : cut);
  }
  return out;
}

}  // namespace quillmere::helpers
