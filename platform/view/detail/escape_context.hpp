#pragma once

// Private to platform/view: the HTML contexts an action can stand in, and the
// machine that moves them through template text.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::view::detail {

enum class State : std::uint8_t {
  kText,
  kTagOpen,     // right after "<": a value here would be a tag name
  kEndTagOpen,  // right after "</"
  kTagName,     // a tag name ran to the end of a text: it must end there
  kTag,
  kAttrName,
  kAfterName,
  kNameEnd,       // branches met where one ended inside an attribute name
  kValueNameEnd,  // a value was written as an attribute name
  kBeforeValue,
  kHtmlCmt,
  kRcdata,
  kAttr,
  kUrl,
  kSrcset,
  kJs,
  kJsDqStr,
  kJsSqStr,
  kJsRegexp,
  kJsBlockCmt,
  kJsLineCmt,
  kJsTmplLit,
  kCss,
  kCssDqStr,
  kCssSqStr,
  kCssDqUrl,
  kCssSqUrl,
  kCssUrl,
  kCssBlockCmt,
  kCssLineCmt,
  kError,
};
enum class Delim : std::uint8_t { kNone, kDouble, kSingle, kSpace };
enum class UrlPart : std::uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };
enum class AttrType : std::uint8_t { kNone, kScript, kStyle, kUrl, kSrcset };
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct EscapeContext {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  AttrType attr = AttrType::kNone;
  Element element = Element::kNone;
  friend bool operator==(const EscapeContext&, const EscapeContext&) = default;
  std::uint32_t Key() const {
    return static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 8 |
           static_cast<std::uint32_t>(url) << 12 | static_cast<std::uint32_t>(js) << 16 |
           static_cast<std::uint32_t>(attr) << 20 | static_cast<std::uint32_t>(element) << 24;
  }
  std::string Describe() const;
};

// The state an attribute value starts in, for the attribute `c` is in.
EscapeContext AttrStart(EscapeContext c);

// The kind of content an attribute's value holds, by attribute name.
AttrType AttrTypeFor(std::string_view name);

// Runs the context machine over a piece of template text. Appends to `out`
// the text as it is written (HTML comments removed) and returns the context
// after it.
EscapeContext ProcessText(EscapeContext c, std::string_view text, std::string& out);

}  // namespace platform::view::detail
