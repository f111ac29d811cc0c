// The escapers: how a value is written in each context.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/view/detail.hpp"

namespace platform::view::detail {

namespace {

// Byte tables: 0 keeps the byte, anything else indexes a replacement.
struct Table {
  std::array<std::uint8_t, 256> code{};
  std::array<std::string_view, 32> repl{};
  std::uint8_t n = 1;
  void Set(unsigned char c, std::string_view r) {
    repl[n] = r;
    code[c] = n++;
  }
};

Table MakeHtmlTable(bool unquoted) {
  Table t;
  t.Set('&', "&amp;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  t.Set('"', "&#34;");
  t.Set('\'', "&#39;");
  t.Set('+', "&#43;");
  t.Set('\0', "\xEF\xBF\xBD");
  if (unquoted) {
    t.Set('\t', "&#9;");
    t.Set('\n', "&#10;");
    t.Set('\v', "&#11;");
    t.Set('\f', "&#12;");
    t.Set('\r', "&#13;");
    t.Set(' ', "&#32;");
    t.Set('=', "&#61;");
    t.Set('`', "&#96;");
  }
  return t;
}

const Table kHtml = MakeHtmlTable(false);
const Table kHtmlUnquoted = MakeHtmlTable(true);

void Apply(std::string& out, const Table& t, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    std::uint8_t k = t.code[static_cast<unsigned char>(*p)];
    if (k == 0) [[likely]]
      continue;
    out.append(run, p - run);
    out.append(t.repl[k]);
    run = p + 1;
  }
  out.append(run, end - run);
}

// Text and quoted attributes: the bytes & < > " ' + and NUL are replaced.
// Long runs without them are found 16 bytes at a time.
void HtmlEscapeText(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
#ifdef __SSE2__
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), plus = _mm_set1_epi8('+'),
                nul = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, dq))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sq), _mm_cmpeq_epi8(v, plus)),
                                  _mm_cmpeq_epi8(v, nul)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask == 0) {
      p += 16;
      continue;
    }
    const char* hit = p + __builtin_ctz(mask);
    out.append(run, hit - run);
    out.append(kHtml.repl[kHtml.code[static_cast<unsigned char>(*hit)]]);
    run = p = hit + 1;
  }
#endif
  for (; p != end; ++p) {
    std::uint8_t k = kHtml.code[static_cast<unsigned char>(*p)];
    if (k == 0) [[likely]]
      continue;
    out.append(run, p - run);
    out.append(kHtml.repl[k]);
    run = p + 1;
  }
  out.append(run, end - run);
}

void HtmlEscape(std::string& out, std::string_view s, bool unquoted) {
  if (unquoted) {
    Apply(out, kHtmlUnquoted, s);
  } else {
    HtmlEscapeText(out, s);
  }
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void PercentByte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `normalize` keeps reserved characters and existing escapes (a URL or path
// that is already well formed); otherwise everything but the unreserved
// characters is percent-encoded (a query value).
// With `in_attr`, the result is also safe inside a quoted attribute.
// How UrlEncode treats each byte: 0 kept, 1 kept when normalising (the
// reserved characters and "%"), 2 the same but also special in an attribute
// ("&" and "+"), 3 percent-encoded.
constexpr std::array<std::uint8_t, 256> kUrlClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = IsUnreserved(static_cast<unsigned char>(c)) ? 0 : 3;
  }
  for (unsigned char c : std::string_view("!#$*,/:;=?@[]%")) t[c] = 1;
  t['&'] = 2;
  t['+'] = 2;
  return t;
}();

void UrlEncode(std::string& out, std::string_view s, bool normalize, bool in_attr = false) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  // Bytes of class up to `keep` are copied as they are.
  const std::uint8_t keep = normalize ? (in_attr ? 1 : 2) : 0;
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    std::uint8_t k = kUrlClass[c];
    if (k <= keep) [[likely]]
      continue;
    out.append(run, p - run);
    run = p + 1;
    if (k == 2 && normalize) {
      out.append(c == '&' ? std::string_view("&amp;") : std::string_view("&#43;"));
    } else {
      PercentByte(out, c);
    }
  }
  out.append(run, end - run);
}

// Whether a URL's scheme, if it has one, is one a page may link to.
bool SafeScheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view before = s.substr(0, colon);
  if (before.find('/') != std::string_view::npos) return true;  // "a/b:c" is a path
  auto ieq = [&](std::string_view w) {
    if (before.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      char c = before[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  return ieq("http") || ieq("https") || ieq("mailto");
}

void UrlStart(std::string& out, std::string_view s, bool in_attr = false) {
  if (!SafeScheme(s)) {
    out.append(kUnsafeUrl);
    return;
  }
  UrlEncode(out, s, true, in_attr);
}

void Srcset(std::string& out, std::string_view s) {
  std::size_t i = 0;
  bool first = true;
  while (true) {
    std::size_t comma = s.find(',', i);
    std::string_view entry = s.substr(i, comma == std::string_view::npos ? comma : comma - i);
    if (!first) out.push_back(',');
    first = false;
    std::size_t a = 0;
    while (a < entry.size() && IsHtmlSpace(entry[a])) ++a;
    std::size_t b = a;
    while (b < entry.size() && !IsHtmlSpace(entry[b])) ++b;
    std::string_view url = entry.substr(a, b - a);
    std::string_view meta = entry.substr(b);
    bool meta_ok = true;
    for (char c : meta) {
      if (!(IsHtmlSpace(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
            (c >= 'A' && c <= 'Z') || c == '.')) {
        meta_ok = false;
      }
    }
    if (!meta_ok || !SafeScheme(url)) {
      out.append(kUnsafeUrl);
    } else {
      out.append(entry.substr(0, a));
      UrlEncode(out, url, true);
      for (char c : meta) out.push_back(IsHtmlSpace(c) ? ' ' : c);
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a bad byte).
std::size_t Utf8Len(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = cp << 6 | (d & 0x3F);
  }
  return n;
}

void UEscape(std::string& out, std::uint32_t c) {
  out.append("\\u");
  out.push_back(kLowerHex[(c >> 12) & 15]);
  out.push_back(kLowerHex[(c >> 8) & 15]);
  out.push_back(kLowerHex[(c >> 4) & 15]);
  out.push_back(kLowerHex[c & 15]);
}

// Characters of a JS string literal. `json` writes JSON escapes (the inside
// of a JSON string); otherwise every quote and the regexp specials (when
// `regexp`) are escaped too.
void JsString(std::string& out, std::string_view s, bool json, bool regexp) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp;
      std::size_t n = Utf8Len(s, i, cp);
      if (cp == 0x2028 || cp == 0x2029) {
        UEscape(out, cp);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append(json ? "\\\"" : "\\u0022");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '<':
      case '>':
      case '&':
        UEscape(out, c);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      UEscape(out, c);
      continue;
    }
    if (!json) {
      switch (c) {
        case '\'':
        case '+':
        case '`':
          UEscape(out, c);
          continue;
        case '/':
          out.append("\\/");
          continue;
        default:
          break;
      }
      if (regexp) {
        switch (c) {
          case '$':
          case '(':
          case ')':
          case '*':
          case '-':
          case '.':
          case '?':
          case '[':
          case ']':
          case '^':
          case '{':
          case '|':
          case '}':
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
          default:
            break;
        }
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
  } else if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr - buf);
  }
}

void AppendTime(std::string& out, const Time& t) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.Year, t.Month,
                 t.Day, t.Hour, t.Minute, t.Second);
}

void Json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kRecord:
      out.append("null");
      return;
    case Value::Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.as_int());
      return;
    case Value::Kind::kFloat:
      if (!std::isfinite(v.as_float())) {
        out.append("null");
      } else {
        AppendFloat(out, v.as_float());
      }
      return;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      out.push_back('"');
      JsString(out, v.as_text(), true, false);
      out.push_back('"');
      return;
    case Value::Kind::kTime: {
      out.push_back('"');
      std::string t;
      AppendTime(t, v.as_time());
      out.append(t);
      out.push_back('"');
      return;
    }
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        Json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        JsString(out, k, true, false);
        out.append("\":");
        Json(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

bool ContainsNoCase(std::string_view s, std::string_view w) {
  if (s.size() < w.size()) return false;
  for (std::size_t i = 0; i + w.size() <= s.size(); ++i) {
    std::size_t k = 0;
    for (; k < w.size(); ++k) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[k]) break;
    }
    if (k == w.size()) return true;
  }
  return false;
}

void CssValue(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\0':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out.append(kUnsafeValue);
        return;
      default:
        break;
    }
  }
  if (ContainsNoCase(s, "expression") || ContainsNoCase(s, "mozbinding")) {
    out.append(kUnsafeValue);
    return;
  }
  out.append(s);
}

void CssString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '\0':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '"':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '+':
      case '/':
      case ':':
      case ';':
      case '<':
      case '>':
      case '\\':
      case '{':
      case '}':
        out.push_back('\\');
        if (c >= 16) out.push_back(kLowerHex[c >> 4]);
        out.push_back(kLowerHex[c & 15]);
        out.push_back(' ');
        continue;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
}

void AttrName(std::string& out, std::string_view s) {
  bool ok = !s.empty() && AttrTypeFor(s) == AttrType::kNone;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      ok = false;
    }
  }
  out.append(ok ? s : kUnsafeValue);
}

thread_local std::string tl_inner;
thread_local std::string tl_text;

// A value in a JS expression: JSON, kept apart from neighbouring words or
// numbers, then made safe for the attribute that holds it.
void WriteJs(std::string& out, const Escaper& e, const Value& v) {
  std::string& inner = e.delim == Delim::kNone ? out : tl_inner;
  if (&inner == &tl_inner) inner.clear();
  std::size_t mark = inner.size();
  Json(inner, v);
  std::string_view w = std::string_view(inner).substr(mark);
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '-' || c == '.';
  };
  if (!w.empty() && (ident(w.front()) || ident(w.back()))) {
    inner.insert(mark, 1, ' ');
    inner.push_back(' ');
  }
  if (e.delim != Delim::kNone) HtmlEscape(out, inner, e.delim == Delim::kSpace);
}

}  // namespace

void AppendPrinted(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.as_int());
      return;
    case Value::Kind::kFloat:
      AppendFloat(out, v.as_float());
      return;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      out.append(v.as_text());
      return;
    case Value::Kind::kTime:
      AppendTime(out, v.as_time());
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kRecord:
      out.append("{record}");
      return;
  }
}

void WriteEscaped(std::string& out, const Escaper& e, const Value& v) {
  Value::Kind k = v.kind();
  if (e.kind == EscKind::kHtml) {
    if (k == Value::Kind::kHtml) {
      out.append(v.as_text());
    } else if (k == Value::Kind::kText) {
      HtmlEscapeText(out, v.as_text());
    } else if (k != Value::Kind::kNull) {
      tl_text.clear();
      AppendPrinted(tl_text, v);
      HtmlEscapeText(out, tl_text);
    }
    return;
  }
  if (e.kind == EscKind::kDrop) return;
  if (e.kind == EscKind::kJsVal) {
    WriteJs(out, e, v);
    return;
  }
  if (k == Value::Kind::kText || k == Value::Kind::kHtml) {
    EscapeText(out, e, v.as_text());
    return;
  }
  tl_text.clear();
  AppendPrinted(tl_text, v);
  EscapeText(out, e, tl_text);
}

namespace {

void WriteUrlStartInAttr(std::string& out, std::string_view s) { UrlStart(out, s, true); }
void WriteUrlPartInAttr(std::string& out, std::string_view s) { UrlEncode(out, s, true, true); }
void WriteUrlQuery(std::string& out, std::string_view s) { UrlEncode(out, s, false); }

}  // namespace

// Each writer does what EscapeText does for that escaper.
TextWriter TextWriterFor(const Escaper& e) {
  bool quoted = e.delim == Delim::kDouble || e.delim == Delim::kSingle;
  switch (e.kind) {
    case EscKind::kHtml:
    case EscKind::kRcdata:
      return HtmlEscapeText;
    case EscKind::kAttr:
      return e.delim == Delim::kSpace ? nullptr : HtmlEscapeText;
    case EscKind::kUrlStart:
      return quoted ? WriteUrlStartInAttr : nullptr;
    case EscKind::kUrlPart:
      return quoted ? WriteUrlPartInAttr : nullptr;
    case EscKind::kUrlQuery:
      return quoted ? WriteUrlQuery : nullptr;
    default:
      return nullptr;
  }
}

void EscapeText(std::string& out, const Escaper& e, std::string_view s) {
  switch (e.kind) {
    case EscKind::kDrop:
      return;
    case EscKind::kHtml:
    case EscKind::kRcdata:
      HtmlEscapeText(out, s);
      return;
    case EscKind::kAttr:
      if (e.delim == Delim::kSpace && s.empty()) {
        out.append(kUnsafeValue);
        return;
      }
      HtmlEscape(out, s, e.delim == Delim::kSpace);
      return;
    case EscKind::kJsVal:
      WriteJs(out, e, Value::Borrow(s));
      return;
    default:
      break;
  }
  // URLs in quoted attributes, the common case, are written in one pass.
  if (e.delim == Delim::kDouble || e.delim == Delim::kSingle) {
    switch (e.kind) {
      case EscKind::kUrlStart:
        UrlStart(out, s, true);
        return;
      case EscKind::kUrlPart:
        UrlEncode(out, s, true, true);
        return;
      case EscKind::kUrlQuery:
        UrlEncode(out, s, false);
        return;
      default:
        break;
    }
  }
  // Every other kind is written first in its own language, then made safe
  // for the attribute that holds it.
  std::string& inner = e.delim == Delim::kNone ? out : tl_inner;
  if (&inner == &tl_inner) inner.clear();
  switch (e.kind) {
    case EscKind::kAttrName:
      AttrName(inner, s);
      break;
    case EscKind::kUrlStart:
      UrlStart(inner, s);
      break;
    case EscKind::kUrlPart:
      UrlEncode(inner, s, true);
      break;
    case EscKind::kUrlQuery:
      UrlEncode(inner, s, false);
      break;
    case EscKind::kSrcset:
      Srcset(inner, s);
      break;
    case EscKind::kJsStr:
      JsString(inner, s, false, false);
      break;
    case EscKind::kJsRegexp:
      if (s.empty()) {
        inner.append("(?:)");
      } else {
        JsString(inner, s, false, true);
      }
      break;
    case EscKind::kCssVal:
      CssValue(inner, s);
      break;
    case EscKind::kCssStr:
      CssString(inner, s);
      break;
    default:
      break;
  }
  if (e.delim != Delim::kNone) {
    if (e.delim == Delim::kSpace && inner.empty()) {
      out.append(kUnsafeValue);
      return;
    }
    HtmlEscape(out, inner, e.delim == Delim::kSpace);
  }
}

}  // namespace platform::view::detail
