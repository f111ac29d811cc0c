#pragma once

// The router's matching rules, kept apart from the server so that they can be
// tested and fuzzed without sockets. Private to platform/http.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http::detail {

// The nine methods the server knows, in the order an Allow header lists them.
inline constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
inline constexpr int kMethodCount = 9;
inline constexpr int kGet = 0;
inline constexpr int kHead = 1;
inline constexpr int kOptions = 6;

// The value of a hex digit, or -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of a method in kMethods (letter case exact), or -1.
int MethodIndex(std::string_view method);

// The raw path of a request target: origin-form up to any "?", or the path
// of an absolute-form target ("/" when it has none). Nothing for any other
// form ("*", relative texts), and for a target holding a space, a control
// byte, a raw byte outside ASCII, a fragment ("#"), or percent-escapes that
// are not UTF-8 (overlong forms and surrogates included).
std::optional<std::string_view> TargetPath(std::string_view target);

// A Host header's value, uri-host [":" port]: a registered name (letters,
// digits, "-._~", percent-escapes and the sub-delimiters other than ","), an
// IPv4 address or a bracketed IP literal, and a port of at most five digits
// up to 65535 (an empty port counts as none). Nothing for anything else: an
// empty value, user information, a path, a list.
struct HostPort {
  std::string_view host;
  std::optional<unsigned> port;
};
std::optional<HostPort> ParseHost(std::string_view value);

// The path used for matching: ASCII letters lower-cased, every trailing "/"
// dropped unless the path is "/" itself. Characters keep their positions, so
// an index into the result is an index into the raw path too.
void NormalizePath(std::string_view raw, std::string& out);

// A path parameter of the matched route: its name and its raw text.
struct Param {
  std::string_view name;
  std::string_view value;
};

// A compiled route pattern: "/" separated segments, literal text or ":name"
// (one segment of at least one character), optionally constrained as
// ":name<int>" (a signed 64-bit decimal integer).
class Pattern {
 public:
  // Nothing for a malformed pattern (an empty name, an unknown constraint).
  static std::optional<Pattern> Compile(std::string_view pattern);

  // Matches `norm` (NormalizePath of `raw`); on success appends the
  // parameters, cut from `raw`, to `params`.
  bool Match(std::string_view norm, std::string_view raw, std::vector<Param>& params) const;

  const std::string& text() const { return text_; }

 private:
  struct Segment {
    bool param = false;
    bool int_only = false;
    std::string text;  // the lower-cased literal, or the parameter's name
  };
  std::string text_;  // the normalized pattern
  std::vector<Segment> segments_;
};

// Whether a path, normalized, starts with a normalized middleware prefix.
inline bool PrefixMatch(std::string_view norm, std::string_view prefix) {
  return norm.starts_with(prefix);
}

// Whether a text is a signed 64-bit decimal integer ("+" or "-" allowed).
bool IsInt64(std::string_view s);

}  // namespace platform::http::detail
