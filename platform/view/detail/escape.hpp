#pragma once

// Private to platform/view: how a value is written in each HTML context.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <string>
#include <string_view>

#include "platform/view/detail/escape_context.hpp"
#include "platform/view/detail/sink.hpp"
#include "platform/view/value.hpp"

namespace platform::view::detail {

// How a value is written where an action stands.
enum class EscKind : std::uint8_t {
  kDrop,      // inside a comment: nothing is written
  kHtml,      // HTML text; trusted HTML is written as is
  kRcdata,    // title/textarea text; everything escaped
  kAttrName,  // a tag's attribute name
  kAttr,      // plain attribute value
  kUrlStart,  // URL start: scheme check, then normalised
  kUrlPart,   // URL path: normalised
  kUrlQuery,  // URL query or fragment: percent-encoded
  kSrcset,
  kJsVal,
  kJsStr,
  kJsRegexp,
  kCssVal,
  kCssStr,
};
struct Escaper {
  EscKind kind = EscKind::kHtml;
  Delim delim = Delim::kNone;  // attribute quoting applied after `kind`
};

// The fixed texts written instead of an unsafe value.
inline constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";
inline constexpr std::string_view kUnsafeValue = "ZgotmplZ";

// How a text is written with one escaper: a single call, chosen once per
// action when the template is compiled.
using TextEscaper = void (*)(Sink& out, std::string_view s);
TextEscaper TextEscaperFor(const Escaper& e);

// The two escapers most values meet, which the runner calls directly: HTML
// text or a quoted attribute, and a URL path in a quoted attribute.
void HtmlEscapeText(Sink& out, std::string_view s);
void UrlNormalizeInAttr(Sink& out, std::string_view s);
// A whole URL in a quoted attribute: the scheme checked, then as above.
void UrlStartInAttr(Sink& out, std::string_view s);

// The form of KeptEscape that holds what `write` writes, or kNone; and the
// escaper that writes a form, or null for kNone.
KeptEscape::Form KeptFormOf(TextEscaper write);
TextEscaper KeptWriterOf(KeptEscape::Form form);

// Writes `v` into `out` escaped with `e`, whose text escaper is `write`.
void WriteValue(Sink& out, const Escaper& e, TextEscaper write, const Value& v);
// The same, looking the text escaper up.
void WriteEscaped(std::string& out, const Escaper& e, const Value& v);
// Writes a text into `out` escaped with `e` (as a text value would be).
void EscapeText(std::string& out, const Escaper& e, std::string_view s);
// Writes the printed form of a value (what {{.}} shows before escaping).
void AppendPrinted(std::string& out, const Value& v);

}  // namespace platform::view::detail
