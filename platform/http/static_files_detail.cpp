// The static file handler's pure parts: request paths cleaned, and content
// types by name and by the first bytes.

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/core/text.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/static_files.hpp"

namespace platform::http::detail {

// Works in two passes: percent escapes are decoded first, and only then is the text split at "/".
// This way an escaped slash or dot counts like a plain one: "/%2E%2E%2Fetc" becomes "/../etc" and
// then "/etc". The result starts with "/" and holds no empty, "." or ".." segment.
std::string CleanPath(std::string_view raw, bool& has_nul) {
  has_nul = false;
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, so a decoded character is never decoded again: "%252e" yields
        // the text "%2e", not a dot.
        i += 2;
      }
    }
    // A NUL byte, raw or decoded, is only reported here and stays in the result, so the caller has
    // to look at the flag before using the path.
    if (c == '\0') has_nul = true;
    decoded.push_back(c);
  }
  // Resolve the segments; ".." at the top stays at the top.
  std::string out;
  out.reserve(decoded.size() + 1);
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    std::size_t end = decoded.find('/', pos);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg = std::string_view(decoded).substr(pos, end - pos);
    // Dropping empty segments folds "//" into "/" and loses a trailing slash, so "/dir/" and
    // "/dir" give the same result.
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // `out` is empty or a run of "/name" parts, so cutting at its last slash removes one part:
      // "/a/b" becomes "/a", and "/a" becomes empty. An empty `out` has no slash and stays empty,
      // which holds ".." at the root.
      std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(seg);
    }
    pos = end + 1;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

// Looks up the part from the last dot on, so "a.tar.gz" counts as ".gz". Returns an empty view
// when there is no dot or the extension is not in the table; a type that is found points at a
// string literal and outlives the call.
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

// Tab, LF, form feed, CR and escape (0x1b) are left out, and so are bytes from 0x80 up, which lets
// UTF-8 text pass as text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// `pattern` against the start of `data` under `mask` (same length).
bool Masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked, so the pattern must hold 0 wherever the mask does, or nothing could
    // match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(d[3]));
  // The box must lie wholly in the data and its length be a multiple of 4, so the loop below never
  // reads past the end. The caller passes at most 512 bytes, so a longer box is not recognised.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The first match wins: HTML tags, XML, fixed signatures, masked ones, MP4, and last a scan for
// binary bytes. There is always an answer; empty data comes out as plain text.
std::string_view SniffContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > 512) data = data.substr(0, 512);

  // Leading whitespace is skipped for the HTML and XML tests only; the signatures further down are
  // matched from the first byte of `data`.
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
    // The tag must be followed by one more byte, so the size test comes first: "<html" alone is
    // not taken for HTML.
    if (text.size() > tag.size() && platform::text::IStartsWith(text, tag) &&
        IsTagEnd(static_cast<unsigned char>(text[tag.size()])))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix;
    std::string_view type;
  };
  // The sv suffix keeps NUL bytes in the length. Without it "\x00\x00\x01\x00" would become an
  // empty view, and every input starts with that.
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
  // Bytes 4 to 7 hold a size that differs from file to file, so they are masked out. This mask
  // fits 12-byte patterns; the 14-byte WebP one brings its own.
  static constexpr std::string_view kRiffMask =
      "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  if (Masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (Masked(data, "RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask)) return "audio/wave";
  // The literal is split because a \x escape takes in every hex digit after it: unsplit, the "A"
  // of "AVI " would join the last \x00.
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

}  // namespace platform::http::detail
