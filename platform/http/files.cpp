/*
 * Decodes and resolves request paths, chooses content types by file name or by leading bytes,
 * writes and reads HTTP dates, and compares entity tags. The public functions are independent of
 * each other, except that the string form of FormatHttpDate wraps the buffer form, and they share
 * no mutable state, so they may be called in any order. The date and entity tag parsers use a
 * string_view as a cursor: matched text is cut from its front, and what remains is the input still
 * to be read. Malformed input is reported through the return value.
 */
#include "platform/http/detail/files.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/core/text.hpp"
#include "platform/http/detail/router.hpp"

namespace platform::http::detail {

// Works in two passes: the first decodes into a buffer, the second splits that buffer at "/".
// Because decoding comes first, an escaped slash separates segments and escaped dots act as dots:
// "/a/%2e%2e/b" gives "/b". Decoding happens once, so "%252e" yields the literal text "%2e". A NUL
// is reported but also kept in the result, so the caller has to look at `has_nul`.
std::string CleanPath(std::string_view raw, bool& has_nul) {
  has_nul = false;
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Both digits must lie inside the text: "%41" at the very end still decodes (index 0 + 2 < 3),
    // while "%4" is copied as it stands.
    if (c == '%' && i + 2 < raw.size()) {
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (c == '\0') has_nul = true;
    decoded.push_back(c);
  }
  // Resolve the segments; ".." at the top stays at the top.
  std::string out;
  // One more than the decoded size, since a path without a leading "/" gains one.
  out.reserve(decoded.size() + 1);
  std::size_t pos = 0;
  // The bound is inclusive so that the text after the last "/" is handled too, even when it is
  // empty; `pos` then becomes size + 1 and ends the loop.
  while (pos <= decoded.size()) {
    std::size_t end = decoded.find('/', pos);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg = std::string_view(decoded).substr(pos, end - pos);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // `out` is either empty or a run of "/segment" pieces, so cutting at its last "/" removes
      // exactly one segment: "/a/b" becomes "/a", and "/a" becomes empty.
      std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(seg);
    }
    pos = end + 1;
  }
  // Nothing was kept, as for "", "/" or "/..", so the root stands in.
  if (out.empty()) out.push_back('/');
  return out;
}

// The extension runs from the last dot of the last path component, so "a.tar.gz" is looked up as
// ".gz" and a name that is only ".html" counts as an extension. The whole extension is compared,
// so the order of the table does not matter. The returned view refers to a string literal and
// outlives the call.
std::string_view ContentTypeByExtension(std::string_view file_name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".webmanifest", "application/manifest+json"},
  };
  // Directories go first; otherwise the dot in "v1.2/readme" would be taken for the start of an
  // extension.
  std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = file_name.substr(dot);
  for (const Entry& e : kTypes) {
    if (text::IEquals(e.ext, ext)) return e.type;
  }
  return {};
}

namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out because they occur in
// text. Bytes from 0x7f up do not count either, so UTF-8 text is not taken for binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// `pattern` against the start of `data` under `mask` (same length).
bool Masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// Reads the first four bytes as a big-endian box size and looks for a brand starting with "mp4" in
// the "ftyp" box. With a size of 24, the brands at offsets 8, 16 and 20 are tried. The whole box
// must be present, which also keeps each read inside the data; a size of 0 leaves the loop without
// a turn.
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Tries the rules in order and the first hit wins: markup, exact signatures, masked container
// formats, MP4, and last the search for binary bytes. Signatures have to precede that search,
// since many of them contain such bytes themselves. Empty data passes every step and ends as plain
// text.
std::string_view SniffContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > 512) data = data.substr(0, 512);

  // Leading whitespace is skipped for the markup checks only; the signatures below are compared
  // with `data` from its first byte.
  std::string_view text = data;
  while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHtml) {
    // The strict size comparison guarantees a byte after the tag to inspect. That byte keeps "<B"
    // from matching "<BLOCK>", and a tag cut off right at the end of the data does not count.
    if (text.size() > tag.size() && platform::text::IStartsWith(text, tag) &&
        IsTagEnd(static_cast<unsigned char>(text[tag.size()])))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix;
    std::string_view type;
  };
  // The sv suffix is needed because several prefixes contain NUL bytes: built from a plain C
  // string, such a view would stop at the first NUL, and the icon prefixes would become empty and
  // match everything. The byte order marks must be recognised here, as UTF-16 text usually holds
  // NULs that the binary search would reject.
  static constexpr Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kExact) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // The zeros cover bytes 4 to 7, the chunk size, which differs from file to file.
  static constexpr std::string_view kRiffMask =
      "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // This pattern has 14 bytes, so it needs a longer mask than the 12 bytes of kRiffMask.
  if (Masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (Masked(data, "RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask)) return "audio/wave";
  // The literal is split because a hex escape takes in every hex digit that follows: "\x00AVI"
  // would swallow the "A". The "AIFF" pattern below is split for the same reason.
  if (Masked(data,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             kRiffMask))
    return "video/avi";
  if (Masked(data,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             kRiffMask))
    return "audio/aiff";
  if (IsMp4(data)) return "video/mp4";

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Fills fixed positions from its own name tables, so the locale has no influence. No terminating
// NUL is written; the caller must know the length.
void FormatHttpDate(std::time_t t, char out[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // Names are three letters wide, so weekday 3 starts at offset 9, "Wed".
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  // Clamping keeps the year at four digits; `two` can only write values from 0 to 99.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string FormatHttpDate(std::time_t t) {
  char buf[29];
  FormatHttpDate(t, buf);
  // The length is passed explicitly because the buffer has no terminator.
  return std::string(buf, sizeof buf);
}

namespace {

// Reads exactly `width` digits.
bool Digits(std::string_view& s, int width, int& value) {
  if (s.size() < static_cast<std::size_t>(width)) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Gives the month counted from 0, as std::tm wants it. Letter case must match.
bool Month(std::string_view& s, int& month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (s.starts_with(kMonths[i])) {
      month = i;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// May fail after consuming part of `s` and setting some fields, so a caller that goes on to
// another form needs a new cursor and a cleared `tm`.
bool Clock(std::string_view& s, std::tm& tm) {
  return Digits(s, 2, tm.tm_hour) && Literal(s, ":") && Digits(s, 2, tm.tm_min) &&
         Literal(s, ":") && Digits(s, 2, tm.tm_sec);
}

// The day name has to be a real one but is not compared with the date.
bool SkipDayName(std::string_view& s, bool long_name) {
  static constexpr std::string_view kShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (Literal(s, long_name ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

// Digits yields no negative numbers, so only the day needs a lower bound. Second 60 is let through
// for leap seconds, and timegm carries it over: 23:59:60 becomes 00:00:00 of the next day. timegm
// reads the fields as UTC, whatever the local time zone.
std::optional<std::time_t> Finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return timegm(&tm);
}

}  // namespace

// Tries the three forms in turn, each on its own copy of the text. A long day name fails the first
// form quickly: "Sun" matches "Sunday", but ", " does not match "day". Requiring the cursor to be
// empty at the end rejects trailing text.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    std::string_view s = text;
    if (SkipDayName(s, false) && Literal(s, ", ") && Digits(s, 2, tm.tm_mday) && Literal(s, " ") &&
        Month(s, tm.tm_mon) && Literal(s, " ") && Digits(s, 4, year) && Literal(s, " ") &&
        Clock(s, tm) && Literal(s, " GMT") && s.empty()) {
      tm.tm_year = year - 1900;
      return Finish(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    std::string_view s = text;
    tm = {};
    if (SkipDayName(s, true) && Literal(s, ", ") && Digits(s, 2, tm.tm_mday) && Literal(s, "-") &&
        Month(s, tm.tm_mon) && Literal(s, "-") && Digits(s, 2, year) && Literal(s, " ") &&
        Clock(s, tm) && Literal(s, " GMT") && s.empty()) {
      // Two-digit years below 70 belong to the 2000s: 94 gives 1994 (tm_year 94), 37 gives 2037
      // (tm_year 137).
      tm.tm_year = (year < 70 ? year + 2000 : year + 1900) - 1900;
      return Finish(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    std::string_view s = text;
    tm = {};
    if (SkipDayName(s, false) && Literal(s, " ") && Month(s, tm.tm_mon) && Literal(s, " ")) {
      // asctime pads a one-digit day with a blank, so a second space means that one digit follows
      // ("Nov  6") and its absence that two do ("Nov 16"). This is the last form, so a mismatch
      // can end the parse at once.
      if (Literal(s, " ")) {
        if (!Digits(s, 1, tm.tm_mday)) return std::nullopt;
      } else if (!Digits(s, 2, tm.tm_mday)) {
        return std::nullopt;
      }
      if (Literal(s, " ") && Clock(s, tm) && Literal(s, " ") && Digits(s, 4, year) && s.empty()) {
        tm.tm_year = year - 1900;
        return Finish(tm);
      }
    }
  }
  return std::nullopt;
}

namespace {

// The opaque tag of an entity tag: the quoted text with its quotes, without
// a W/ in front.
std::string_view OpaqueTag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

}  // namespace

// Walks the list from quote to quote instead of splitting at commas, so a comma inside a tag does
// no harm. For W/"x", "abc" against W/"abc", the first tag is compared without its W/ and dropped,
// then "abc" equals the stripped `etag`.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!list.empty() && ows(list.front())) list.remove_prefix(1);
  while (!list.empty() && ows(list.back())) list.remove_suffix(1);
  // "*" counts only as the entire value, and it matches even when `etag` is empty.
  if (list == "*") return true;
  const std::string_view mine = OpaqueTag(etag);
  // A quoted tag has at least its two quotes, so anything shorter cannot equal a list element.
  if (mine.size() < 2) return false;
  while (!list.empty()) {
    // Empty list elements (",,") and the blanks around them do not count.
    if (list.front() == ',' || ows(list.front())) {
      list.remove_prefix(1);
      continue;
    }
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    // The search starts at 1 to pass the opening quote; the comparison below includes both quotes,
    // just as `mine` does.
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == mine) return true;
    list.remove_prefix(close + 1);
  }
  return false;
}

}  // namespace platform::http::detail
