#pragma once

// Small text helpers every layer shares: ASCII case handling, UTF-8 encoding
// and decoding, trimming of Unicode white space, percent-decoding and HTML
// escaping. They are byte-exact and
// allocate only where they return a new string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// ASCII lower case of one byte; every other byte is returned unchanged.
constexpr char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// ASCII upper case of one byte; every other byte is returned unchanged.
constexpr char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// `s` with its ASCII letters lower-cased.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Equal when the texts differ only in the letter case of ASCII letters.
constexpr bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// True when `s` begins with `prefix`, ASCII letter case aside.
constexpr bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// The code point replacing a malformed UTF-8 sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 encoding of `cp`; a surrogate or a value beyond U+10FFFF
// is written as U+FFFD.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One decoded UTF-8 sequence: the code point and how many bytes it took.
struct Utf8Char {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Decodes the sequence that starts at s[i] (i < s.size()). A malformed
// sequence (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a value beyond U+10FFFF) gives U+FFFD, size 1, valid false.
constexpr Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (i + n > s.size()) return {kReplacementChar, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    cp = cp << 6 | (byte(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacementChar, 1, false};
  }
  return {cp, n, true};
}

// True when `s` is well-formed UTF-8.
constexpr bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = DecodeUtf8(s, i);
    if (!ch.valid) return false;
    i += ch.size;
  }
  return true;
}

// Number of code points in `s`; each malformed byte counts as one.
constexpr std::size_t CodePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeUtf8(s, i).size;
  return count;
}

// True for the code points with Unicode's White_Space property (the ASCII
// blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `s` without the Unicode white space at its ends. Malformed bytes are not
// white space and stop the trimming.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Utf8Char ch = DecodeUtf8(s, 0);
    if (!ch.valid || !IsUnicodeSpace(ch.cp)) break;
    s.remove_prefix(ch.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Utf8Char ch = DecodeUtf8(s, start);
    if (!ch.valid || start + ch.size != s.size() || !IsUnicodeSpace(ch.cp)) break;
    s.remove_suffix(ch.size);
  }
  return s;
}

// `s` as HTML text or a quoted attribute value: & < > " ' become character
// references (the ones the template engine writes for text), a NUL byte
// becomes U+FFFD, every other byte stays. For text placed inside markup that
// is written by hand rather than through the template engine.
inline std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `s` with every percent-escape "%XX" decoded, strictly: nothing when a "%"
// is not followed by two hex digits or when the bytes decoded are not
// well-formed UTF-8. Every other byte ("+" included) stays as it is.
inline std::optional<std::string> PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!IsValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace platform::text
