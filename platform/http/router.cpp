// Request targets checked and normalised, host headers read, and the route
// patterns matched.

#include "platform/http/detail/router.hpp"

#include <charconv>

#include "platform/core/text.hpp"

namespace platform::http::detail {

// Turns the text of a request into what routing compares. TargetPath cuts the path out of the
// target, NormalizePath makes a lowered copy of it, and Pattern::Match walks that copy and the raw
// path side by side, so both must come from the same text. Compile runs patterns through
// NormalizePath too, which makes literal segments match whatever their letter case. Reading a host
// and looking up a method's index stand apart from that path.
int MethodIndex(std::string_view method) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kMethods[i] == method) return i;
  }
  return -1;
}

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

namespace {

// Whether the bytes the percent-escapes of `target` stand for, with the
// ASCII around them, are well-formed UTF-8. A malformed escape stands for
// itself.
bool EscapesAreUtf8(std::string_view target) {
  // Kept per thread so that its capacity is reused from one call to the next.
  thread_local std::string decoded;
  decoded.clear();
  for (std::size_t i = 0; i < target.size(); ++i) {
    // The length test comes first so that a cut-off escape such as "%4" at the end is copied as it
    // stands, not read past.
    if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      // "%C3%A9" gives 12*16+3 = 195 and 10*16+9 = 169, a valid pair; "%C3" alone makes the target
      // fail.
      decoded.push_back(static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2])));
      i += 2;
    } else {
      decoded.push_back(target[i]);
    }
  }
  return text::IsValidUtf8(decoded);
}

}  // namespace

std::optional<std::string_view> TargetPath(std::string_view target) {
  bool escaped = false;
  for (unsigned char c : target) {
    // Control bytes, blanks, raw bytes outside ASCII and a fragment (which
    // a client never sends) are refused.
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
    escaped = escaped || c == '%';
  }
  // Without a "%" the target is plain ASCII by now, so the decoding is skipped. The query is
  // checked as well as the path.
  if (escaped && !EscapesAreUtf8(target)) return std::nullopt;
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    std::size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(rest[i])) return std::nullopt;
    }
    if (rest.substr(colon, 3) != "://") return std::nullopt;
    rest.remove_prefix(colon + 3);
    std::size_t slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return std::string_view("/");
    rest.remove_prefix(slash);
  }
  std::size_t end = rest.find_first_of("?#");
  return rest.substr(0, end);
}

namespace {

bool IsRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // unreserved marks and the sub-delimiters; a comma would make a list.
  return std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<HostPort> ParseHost(std::string_view value) {
  HostPort out;
  std::string_view rest = value;
  if (rest.starts_with('[')) {
    // IP-literal: hex digits, ":" and "." (IPv6, an IPv4 tail) or IPvFuture.
    const std::size_t close = rest.find(']');
    // At least two characters must stand between the brackets: "[::]" has its "]" at index 3 and
    // passes, "[a]" does not.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      if (HexValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') return std::nullopt;
    }
    out.host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != ':') {
      if (rest[i] == '%') {
        if (i + 2 >= rest.size() || HexValue(rest[i + 1]) < 0 || HexValue(rest[i + 2]) < 0)
          return std::nullopt;
        i += 3;
        continue;
      }
      if (!IsRegNameChar(rest[i])) return std::nullopt;
      ++i;
    }
    if (i == 0) return std::nullopt;
    out.host = rest.substr(0, i);
    rest.remove_prefix(i);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  // "host:" with nothing after the colon is accepted and leaves the port as it was initialised.
  if (rest.empty()) return out;
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range test.
  if (rest.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  out.port = port;
  return out;
}

// Changes bytes one for one and cuts only trailing slashes, so an offset in `out` is the same
// offset in `raw`; Match relies on this. "/Tag/A//" becomes "/tag/a", and "/" stays.
void NormalizePath(std::string_view raw, std::string& out) {
  std::size_t n = raw.size();
  while (n > 1 && raw[n - 1] == '/') --n;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = text::Lower(raw[i]);
}

bool IsInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  std::int64_t v = 0;
  // Out-of-range numbers fail through `ec`, trailing text such as "12a" through `end`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<Pattern> Pattern::Compile(std::string_view pattern) {
  Pattern p;
  std::string source;
  if (pattern.empty() || pattern.front() != '/') source.push_back('/');
  source.append(pattern);
  // Parameter names keep their letter case; everything else is lowered.
  std::string norm;
  NormalizePath(source, norm);
  p.text_.clear();
  std::size_t pos = 0;
  while (pos < norm.size()) {
    // norm[pos] == '/'
    std::size_t start = pos + 1;
    std::size_t end = norm.find('/', start);
    if (end == std::string::npos) end = norm.size();
    // Taken from `source` at the offsets of `norm`, so the name in ":Id" keeps its capital and
    // "<INT>" is refused.
    std::string_view raw_seg = std::string_view(source).substr(start, end - start);
    Segment seg;
    if (!raw_seg.empty() && raw_seg.front() == ':') {
      seg.param = true;
      std::string_view name = raw_seg.substr(1);
      if (std::size_t lt = name.find('<'); lt != std::string_view::npos) {
        if (name.substr(lt) != "<int>") return std::nullopt;
        seg.int_only = true;
        name = name.substr(0, lt);
      }
      if (name.empty()) return std::nullopt;
      seg.text = std::string(name);
    } else {
      seg.text = norm.substr(start, end - start);
    }
    p.segments_.push_back(std::move(seg));
    pos = end;
  }
  p.text_ = norm;
  return p;
}

// Appends to `params` and, on failure, cuts it back to the size it came with, so a caller can try
// the next pattern.
bool Pattern::Match(std::string_view norm, std::string_view raw, std::vector<Param>& params) const {
  std::size_t mark = params.size();
  std::size_t pos = 0;
  if (norm.empty() || norm.front() != '/') return false;
  // Compile gives even "/" one empty segment, so this serves only a Pattern that was not compiled.
  if (segments_.empty()) return norm == "/";
  for (const Segment& seg : segments_) {
    if (pos >= norm.size() || norm[pos] != '/') {
      params.resize(mark);
      return false;
    }
    std::size_t start = pos + 1;
    std::size_t end = norm.find('/', start);
    if (end == std::string_view::npos) end = norm.size();
    std::string_view text = norm.substr(start, end - start);
    if (seg.param) {
      // Cut from the raw path: "/Tag/Foo" yields "Foo", with its case kept and escapes undecoded.
      std::string_view value = raw.substr(start, end - start);
      if (value.empty() || (seg.int_only && !IsInt64(value))) {
        params.resize(mark);
        return false;
      }
      params.push_back(Param{seg.text, value});
    } else if (text != seg.text) {
      params.resize(mark);
      return false;
    }
    pos = end;
  }
  // Refuses a longer path: for "/tag/:tag", "/tag/a/b" stops at 6 of 8.
  if (pos != norm.size()) {
    params.resize(mark);
    return false;
  }
  return true;
}

}  // namespace platform::http::detail
