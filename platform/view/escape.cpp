// The escapers: how a value is written in each context.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/core/text.hpp"
#include "platform/view/detail/escape.hpp"

namespace platform::view::detail {

namespace {

// Byte tables: 0 keeps the byte, anything else indexes a replacement,
// held padded to 8 bytes so that it is written in one piece.
struct Table {
  std::array<std::uint8_t, 256> code{};
  std::array<std::array<char, 8>, 32> repl{};
  std::array<std::uint8_t, 32> len{};
  std::uint8_t n = 1;
  void Set(unsigned char c, std::string_view r) {
    std::copy(r.begin(), r.end(), repl[n].begin());
    len[n] = static_cast<std::uint8_t>(r.size());
    code[c] = n++;
  }
  void Write(Sink& out, std::uint8_t k) const { out.AppendShort(repl[k].data(), len[k]); }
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

void Apply(Sink& out, const Table& t, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    std::uint8_t k = t.code[static_cast<unsigned char>(*p)];
    if (k == 0) [[likely]]
      continue;
    out.append(run, p - run);
    t.Write(out, k);
    run = p + 1;
  }
  out.append(run, end - run);
}

}  // namespace

// Text and quoted attributes: the bytes & < > " ' + and NUL are replaced.
// Long runs without them are found 16 bytes at a time.
void HtmlEscapeText(Sink& out, std::string_view s) {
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
    // The 16 bytes from `run` lie within the text (run <= p), so a short
    // run is one copy.
    if (hit - run <= 16) {
      out.AppendBlocks<1>(run, static_cast<std::size_t>(hit - run));
    } else {
      out.append(run, hit - run);
    }
    kHtml.Write(out, kHtml.code[static_cast<unsigned char>(*hit)]);
    run = p = hit + 1;
  }
#endif
  for (; p != end; ++p) {
    std::uint8_t k = kHtml.code[static_cast<unsigned char>(*p)];
    if (k == 0) [[likely]]
      continue;
    out.append(run, p - run);
    kHtml.Write(out, k);
    run = p + 1;
  }
  out.append(run, end - run);
}

namespace {

// Unquoted attribute values: white space, "=" and "`" are replaced too.
void HtmlEscapeUnquoted(Sink& out, std::string_view s) { Apply(out, kHtmlUnquoted, s); }

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void PercentByte(Sink& out, unsigned char c) {
  const char b[8] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.AppendShort(b, 3);
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// How the URL writers treat each byte: 0 kept, 1 kept when normalising (the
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

// Copies the bytes of class up to `kKeep` in runs; a byte of class 2 that is
// not kept is written as an HTML reference when `kHtmlRefs`, every other
// byte percent-encoded.
template <std::uint8_t kKeep, bool kHtmlRefs>
void UrlRuns(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // Four bytes at a time while all of them are kept: the classes are 0
    // to 3, so their union is above kKeep when one of them is (and, for
    // kKeep 2, at times when none is: the byte loop then sorts it out).
    while (end - p >= 4 && (kUrlClass[static_cast<unsigned char>(p[0])] |
                            kUrlClass[static_cast<unsigned char>(p[1])] |
                            kUrlClass[static_cast<unsigned char>(p[2])] |
                            kUrlClass[static_cast<unsigned char>(p[3])]) <= kKeep) {
      p += 4;
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    std::uint8_t k = kUrlClass[c];
    if (k <= kKeep) [[likely]]
      continue;
    out.append(run, p - run);
    run = p + 1;
    if (kHtmlRefs && k == 2) {
      static constexpr char kAmp[8] = "&amp;", kPlus[8] = "&#43;";
      out.AppendShort(c == '&' ? kAmp : kPlus, 5);
    } else {
      PercentByte(out, c);
    }
  }
  out.append(run, end - run);
}

// A URL or path that is already well formed keeps its reserved characters
// and escapes; the rest is percent-encoded.
void UrlNormalize(Sink& out, std::string_view s) { UrlRuns<2, false>(out, s); }
// The same, also safe inside a quoted attribute.
}  // namespace

void UrlNormalizeInAttr(Sink& out, std::string_view s) { UrlRuns<1, true>(out, s); }

namespace {
// A query value: everything but the unreserved characters is encoded.
void UrlQueryEncode(Sink& out, std::string_view s) { UrlRuns<0, false>(out, s); }

// Whether a URL's scheme, if it has one, is one a page may link to.
bool SafeScheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view before = s.substr(0, colon);
  if (before.find('/') != std::string_view::npos) return true;  // "a/b:c" is a path
  return text::IEquals(before, "http") || text::IEquals(before, "https") ||
         text::IEquals(before, "mailto");
}

// The start of a URL: one with a scheme a page may not link to is replaced.
void UrlStart(Sink& out, std::string_view s) {
  if (!SafeScheme(s)) {
    out.append(kUnsafeUrl);
    return;
  }
  UrlNormalize(out, s);
}

}  // namespace

void UrlStartInAttr(Sink& out, std::string_view s) {
  if (!SafeScheme(s)) {
    out.append(kUnsafeUrl);
    return;
  }
  UrlNormalizeInAttr(out, s);
}

namespace {

void Srcset(Sink& out, std::string_view s) {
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
      UrlNormalize(out, url);
      for (char c : meta) out.push_back(IsHtmlSpace(c) ? ' ' : c);
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
}

void UEscape(Sink& out, std::uint32_t c) {
  out.append("\\u");
  out.push_back(kLowerHex[(c >> 12) & 15]);
  out.push_back(kLowerHex[(c >> 8) & 15]);
  out.push_back(kLowerHex[(c >> 4) & 15]);
  out.push_back(kLowerHex[c & 15]);
}

// Which bytes JsString cannot copy as they are, for each of its modes: 1
// marks a byte to escape, 2 the first byte of a sequence that may encode a
// line or paragraph separator.
struct JsTable {
  std::array<std::uint8_t, 256> code{};
  bool json = false;  // JSON escapes for quotes
};

constexpr JsTable MakeJsTable(bool json, bool regexp) {
  JsTable t;
  t.json = json;
  for (int c = 0; c < 0x20; ++c) t.code[c] = 1;
  for (unsigned char c : std::string_view("\\\"<>&")) t.code[c] = 1;
  if (!json) {
    for (unsigned char c : std::string_view("'+`/")) t.code[c] = 1;
  }
  if (regexp) {
    for (unsigned char c : std::string_view("$()*-.?[]^{|}")) t.code[c] = 1;
  }
  t.code[0xE2] = 2;
  t.code[0xF0] = 2;
  t.code[0xF8] = 2;
  return t;
}

constexpr JsTable kJsJson = MakeJsTable(true, false);
constexpr JsTable kJsString = MakeJsTable(false, false);
constexpr JsTable kJsRegexpTable = MakeJsTable(false, true);

// The length of a line or paragraph separator (U+2028, U+2029) starting at
// s[i], also in the four-byte over-long forms a lenient decoder reads as
// one, or 0.
std::size_t SeparatorAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  if (at(0) == 0xE2 && left >= 3 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  if ((at(0) == 0xF0 || at(0) == 0xF8) && left >= 4 && at(1) == 0x82 && at(2) == 0x80 &&
      (at(3) == 0xA8 || at(3) == 0xA9)) {
    return 4;
  }
  return 0;
}

// One ASCII byte that JsString escapes.
void JsEscapeByte(Sink& out, unsigned char c, const JsTable& t) {
  switch (c) {
    case '\\':
      out.append("\\\\");
      return;
    case '"':
      out.append(t.json ? "\\\"" : "\\u0022");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '/':
      out.append("\\/");
      return;
    case '<':
    case '>':
    case '&':
    case '\'':
    case '+':
    case '`':
      UEscape(out, c);
      return;
    default:
      break;
  }
  if (c < 0x20) {
    UEscape(out, c);
    return;
  }
  // A regular expression's special character.
  out.push_back('\\');
  out.push_back(static_cast<char>(c));
}

// Characters of a JS string literal. A JSON text gets JSON escapes (the
// inside of a JSON string); a JS string also has every quote escaped, and a
// regular expression its special characters too. Runs of bytes that need
// nothing are copied in one piece.
void WriteJsChars(Sink& out, std::string_view s, const JsTable& t) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint8_t k = t.code[static_cast<unsigned char>(s[i])];
    if (k == 0) [[likely]] {
      ++i;
      continue;
    }
    std::size_t sep = k == 2 ? SeparatorAt(s, i) : 0;
    if (k == 2 && sep == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (sep > 0) {
      UEscape(out, static_cast<unsigned char>(s[i + sep - 1]) == 0xA8 ? 0x2028 : 0x2029);
      i += sep;
    } else {
      JsEscapeByte(out, static_cast<unsigned char>(s[i]), t);
      ++i;
    }
    run = i;
  }
  out.append(s.substr(run));
}

void JsonChars(Sink& out, std::string_view s) { WriteJsChars(out, s, kJsJson); }
void JsStringChars(Sink& out, std::string_view s) { WriteJsChars(out, s, kJsString); }
void JsRegexpChars(Sink& out, std::string_view s) { WriteJsChars(out, s, kJsRegexpTable); }

template <class Out>
void AppendInt(Out& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

template <class Out>
void AppendFloat(Out& out, double d) {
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

template <class Out>
void AppendTime(Out& out, const Time& t) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.Year, t.Month,
                 t.Day, t.Hour, t.Minute, t.Second);
}

void Json(Sink& out, const Value& v) {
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
      JsonChars(out, v.as_text());
      out.push_back('"');
      return;
    case Value::Kind::kTime:
      out.push_back('"');
      AppendTime(out, v.as_time());
      out.push_back('"');
      return;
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
        JsonChars(out, k);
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
      if (text::Lower(s[i + k]) != w[k]) break;
    }
    if (k == w.size()) return true;
  }
  return false;
}

void CssValue(Sink& out, std::string_view s) {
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

// The bytes a CSS string escapes as a hexadecimal escape.
constexpr std::array<bool, 256> kCssStringEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\t\n\f\r\"&'()+/:;<>\\{}")) t[c] = true;
  t[0] = true;
  return t;
}();

// A CSS string's characters; runs that need no escape are copied whole.
void CssString(Sink& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kCssStringEscaped[c]) [[likely]]
      continue;
    out.append(s.substr(run, i - run));
    out.push_back('\\');
    if (c >= 16) out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 15]);
    out.push_back(' ');
    run = i + 1;
  }
  out.append(s.substr(run));
}

void AttrName(Sink& out, std::string_view s) {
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

// Writes `inner`, already written in the language its attribute holds,
// safe for the attribute's quoting.
void InAttribute(Sink& out, std::string_view inner, Delim d) {
  if (d != Delim::kSpace) {
    HtmlEscapeText(out, inner);
  } else if (inner.empty()) {
    out.append(kUnsafeValue);
  } else {
    HtmlEscapeUnquoted(out, inner);
  }
}

// A value in a JS expression: JSON, kept apart from neighbouring words or
// numbers, then made safe for the attribute that holds it.
void WriteJs(Sink& out, Delim d, const Value& v) {
  std::string& inner = tl_inner;
  inner.clear();
  {
    Sink json(inner);
    Json(json, v);
  }
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '-' || c == '.';
  };
  if (!inner.empty() && (ident(inner.front()) || ident(inner.back()))) {
    inner.insert(0, 1, ' ');
    inner.push_back(' ');
  }
  if (d == Delim::kNone) {
    out.append(inner);
  } else {
    InAttribute(out, inner, d);
  }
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

namespace {

void WriteNothing(Sink&, std::string_view) {}

void AttrUnquoted(Sink& out, std::string_view s) {
  if (s.empty()) {
    out.append(kUnsafeValue);
  } else {
    HtmlEscapeUnquoted(out, s);
  }
}

void JsRegexp(Sink& out, std::string_view s) {
  if (s.empty()) {
    out.append("(?:)");
  } else {
    JsRegexpChars(out, s);
  }
}

template <Delim kDelim>
void JsValueText(Sink& out, std::string_view s) {
  WriteJs(out, kDelim, Value::Borrow(s));
}

// A text written first in the language of where it stands, then, inside an
// attribute, made safe for the attribute's quoting.
template <TextEscaper kInner, Delim kDelim>
void Nested(Sink& out, std::string_view s) {
  if constexpr (kDelim == Delim::kNone) {
    kInner(out, s);
  } else {
    std::string& inner = tl_inner;
    inner.clear();
    {
      Sink in(inner);
      kInner(in, s);
    }
    InAttribute(out, inner, kDelim);
  }
}

template <TextEscaper kInner>
TextEscaper NestedFor(Delim d) {
  switch (d) {
    case Delim::kNone:
      return Nested<kInner, Delim::kNone>;
    case Delim::kSpace:
      return Nested<kInner, Delim::kSpace>;
    default:  // both quotes are escaped alike
      return Nested<kInner, Delim::kDouble>;
  }
}

TextEscaper JsValueFor(Delim d) {
  switch (d) {
    case Delim::kNone:
      return JsValueText<Delim::kNone>;
    case Delim::kSpace:
      return JsValueText<Delim::kSpace>;
    default:
      return JsValueText<Delim::kDouble>;
  }
}

}  // namespace

TextEscaper TextEscaperFor(const Escaper& e) {
  // URLs in quoted attributes, the common case, are written in one pass.
  const bool quoted = e.delim == Delim::kDouble || e.delim == Delim::kSingle;
  switch (e.kind) {
    case EscKind::kDrop:
      return WriteNothing;
    case EscKind::kHtml:
    case EscKind::kRcdata:
      return HtmlEscapeText;
    case EscKind::kAttr:
      return e.delim == Delim::kSpace ? AttrUnquoted : HtmlEscapeText;
    case EscKind::kAttrName:
      return NestedFor<AttrName>(e.delim);
    case EscKind::kUrlStart:
      return quoted ? UrlStartInAttr : NestedFor<UrlStart>(e.delim);
    case EscKind::kUrlPart:
      return quoted ? UrlNormalizeInAttr : NestedFor<UrlNormalize>(e.delim);
    case EscKind::kUrlQuery:
      return quoted ? UrlQueryEncode : NestedFor<UrlQueryEncode>(e.delim);
    case EscKind::kSrcset:
      return NestedFor<Srcset>(e.delim);
    case EscKind::kJsVal:
      return JsValueFor(e.delim);
    case EscKind::kJsStr:
      return NestedFor<JsStringChars>(e.delim);
    case EscKind::kJsRegexp:
      return NestedFor<JsRegexp>(e.delim);
    case EscKind::kCssVal:
      return NestedFor<CssValue>(e.delim);
    case EscKind::kCssStr:
      return NestedFor<CssString>(e.delim);
  }
  return WriteNothing;
}

namespace {

// Each form a record may keep of a text, and the escaper that writes it.
struct KeptWriter {
  KeptEscape::Form form;
  TextEscaper write;
};
constexpr KeptWriter kKeptWriters[] = {
    {KeptEscape::kHtml, HtmlEscapeText},
    {KeptEscape::kUrl, UrlNormalizeInAttr},
    {KeptEscape::kUrlStart, UrlStartInAttr},
};

}  // namespace

KeptEscape::Form KeptFormOf(TextEscaper write) {
  for (const KeptWriter& k : kKeptWriters) {
    if (k.write == write) return k.form;
  }
  return KeptEscape::kNone;
}

TextEscaper KeptWriterOf(KeptEscape::Form form) {
  for (const KeptWriter& k : kKeptWriters) {
    if (k.form == form) return k.write;
  }
  return nullptr;
}

void WriteValue(Sink& out, const Escaper& e, TextEscaper write, const Value& v) {
  const Value::Kind k = v.kind();
  if (k == Value::Kind::kText) {
    write(out, v.as_text());
  } else if (k == Value::Kind::kHtml) {
    // Trusted HTML is written as it is only where HTML text goes.
    if (e.kind == EscKind::kHtml) {
      out.append(v.as_text());
    } else {
      write(out, v.as_text());
    }
  } else if (e.kind == EscKind::kJsVal) {
    WriteJs(out, e.delim, v);
  } else if (e.kind == EscKind::kDrop || (e.kind == EscKind::kHtml && k == Value::Kind::kNull)) {
    return;
  } else {
    tl_text.clear();
    AppendPrinted(tl_text, v);
    write(out, tl_text);
  }
}

void WriteEscaped(std::string& out, const Escaper& e, const Value& v) {
  Sink sink(out);
  WriteValue(sink, e, TextEscaperFor(e), v);
}

void EscapeText(std::string& out, const Escaper& e, std::string_view s) {
  Sink sink(out);
  TextEscaperFor(e)(sink, s);
}

}  // namespace platform::view::detail

namespace platform::view {

KeptEscape::KeptEscape(std::string_view text, Form form)
    : of_(text.data()), size_(text.size()), form_(form) {
  const detail::TextEscaper write = detail::KeptWriterOf(form);
  if (!write) return;
  {
    detail::Sink sink(escaped_, text.size());
    write(sink, text);
  }
  same_ = escaped_ == text;
  if (same_) {
    std::string().swap(escaped_);
  } else {
    escaped_.shrink_to_fit();
  }
}

}  // namespace platform::view
