// The HTML context machine: how template text moves the context an action
// will stand in. Each state has one small step function, found through a
// table by the state.

#include "platform/view/detail/escape_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <variant>

#include "platform/core/text.hpp"

namespace platform::view::detail {

namespace {

// Vertical tab is not in this set, so InnerJs tests for '\v' separately when it skips space before
// a token.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
using text::IEquals;

// Singles out the elements whose content is not ordinary markup. A name outside these four gives
// kNone, for which ElementContent goes back to plain text.
Element ElementFor(std::string_view name) {
  if (IEquals(name, "script")) return Element::kScript;
  if (IEquals(name, "style")) return Element::kStyle;
  if (IEquals(name, "textarea")) return Element::kTextarea;
  if (IEquals(name, "title")) return Element::kTitle;
  return Element::kNone;
}

// The inverse of ElementFor, used to look for the matching end tag and to describe a context. It
// is empty for kNone; ProcessText tests for that before it enters an element body, so no end tag
// is searched with an empty name.
std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    default:
      return "";
  }
}

}  // namespace

// The kind of content an attribute's value holds, by attribute name.
AttrType AttrTypeFor(std::string_view raw) {
  // The name is lowered once because every comparison below is with lower-case literals.
  std::string name = text::ToLower(raw);
  std::string_view n = name;
  // The prefix is dropped so that the rest is judged like a plain name: "data-href" is typed as
  // "href", and "xlink:href" as "href" too. Only one of the two prefixes is removed.
  if (n.starts_with("data-")) {
    n.remove_prefix(5);
  } else if (auto colon = n.find(':'); colon != std::string_view::npos) {
    // A namespace declaration such as "xmlns:svg" holds a URL whatever follows the colon, so it is
    // decided before the prefix is cut away.
    if (n.substr(0, colon) == "xmlns") return AttrType::kUrl;
    n.remove_prefix(colon + 1);
  }
  static constexpr std::array<std::string_view, 15> kUrlAttrs = {
      "href", "src",  "action",   "formaction", "cite",    "poster", "background", "codebase",
      "data", "icon", "longdesc", "manifest",   "profile", "usemap", "xmlns"};
  if (n == "style") return AttrType::kStyle;
  // This has to come before the substring test below, since "srcset" contains "src" and would
  // otherwise be typed as a single URL.
  if (n == "srcset") return AttrType::kSrcset;
  if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), n) != kUrlAttrs.end()) return AttrType::kUrl;
  // Any name that begins with "on" counts as an event handler, also after a prefix was removed:
  // "data-onclick" is script.
  if (n.starts_with("on")) return AttrType::kScript;
  // A guess for names the list doesn't hold: "data-img-src" becomes "img-src", which contains
  // "src" and is treated as a URL.
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return AttrType::kUrl;
  }
  return AttrType::kNone;
}

std::string EscapeContext::Describe() const {
  // Indexed by the numeric value of State, so the entries must stay in the order of the
  // enumerators, with one entry for each. Adding or moving a state means changing this table as
  // well.
  static constexpr std::array<std::string_view, 31> kStates = {"text",
                                                               "tag open",
                                                               "end tag open",
                                                               "tag name",
                                                               "tag",
                                                               "attribute name",
                                                               "after name",
                                                               "attribute name end",
                                                               "after a value as attribute name",
                                                               "before value",
                                                               "HTML comment",
                                                               "RCDATA",
                                                               "attribute",
                                                               "URL",
                                                               "srcset",
                                                               "JS",
                                                               "JS string",
                                                               "JS string",
                                                               "JS regexp",
                                                               "JS comment",
                                                               "JS comment",
                                                               "JS template literal",
                                                               "CSS",
                                                               "CSS string",
                                                               "CSS string",
                                                               "CSS URL",
                                                               "CSS URL",
                                                               "CSS URL",
                                                               "CSS comment",
                                                               "CSS comment",
                                                               "error"};
  // The details are appended only where they say something, giving for example "{URL, in a
  // double-quoted attribute, URL part unknown}".
  std::string s(kStates[static_cast<std::size_t>(state)]);
  if (delim == Delim::kDouble) s += ", in a double-quoted attribute";
  if (delim == Delim::kSingle) s += ", in a single-quoted attribute";
  if (delim == Delim::kSpace) s += ", in an unquoted attribute";
  if (element != Element::kNone) s += fmt::format(", inside <{}>", ElementName(element));
  if (url == UrlPart::kUnknown) s += ", URL part unknown";
  if (js == JsCtx::kUnknown) s += ", JS expression ambiguous";
  return "{" + s + "}";
}

// The state an attribute value starts in.
EscapeContext AttrStart(EscapeContext c) {
  // Chooses the start state from c.attr, which must be set by now. Since `c` is a copy that is
  // changed and returned, the delimiter and element it carries are kept.
  switch (c.attr) {
    case AttrType::kScript:
      c.state = State::kJs;
      // A handler starts where an expression is expected, so a leading "/" opens a regular
      // expression rather than dividing.
      c.js = JsCtx::kRegexp;
      break;
    case AttrType::kStyle:
      c.state = State::kCss;
      break;
    case AttrType::kUrl:
      c.state = State::kUrl;
      // Nothing of the URL has been read yet; TrackUrl moves this on as text follows.
      c.url = UrlPart::kNone;
      break;
    case AttrType::kSrcset:
      c.state = State::kSrcset;
      break;
    default:
      c.state = State::kAttr;
      break;
  }
  return c;
}

namespace {

// The state after a start tag's ">".
EscapeContext ElementContent(Element e) {
  // Starts from a fresh context, so that the attribute type, delimiter and URL part of the tag
  // just closed don't leak into its content. Only the element is carried over, as InElementBody
  // needs it to find the end tag.
  EscapeContext c;
  c.element = e;
  switch (e) {
    case Element::kScript:
      c.state = State::kJs;
      c.js = JsCtx::kRegexp;
      break;
    case Element::kStyle:
      c.state = State::kCss;
      break;
    case Element::kTextarea:
    case Element::kTitle:
      c.state = State::kRcdata;
      break;
    default:
      c.state = State::kText;
      break;
  }
  return c;
}

bool IsJsIdentPart(char c) {
  // Bytes from 0x80 up are parts of multi-byte UTF-8 characters. Counting them as identifier
  // characters keeps a word with non-ASCII letters in one piece.
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// After a word or punctuation in JS, whether a "/" starts a regexp.
JsCtx JsCtxAfter(std::string_view code, std::size_t end) {
  // `end` is one past the last non-space character.
  char c = code[end - 1];
  // Reads code[end - 1], so `end` must be at least 1; InnerJs calls this only after it has found a
  // non-space character.
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a single one starts an expression.
      std::size_t k = end - 1;
      // Counts the equal signs before the last one, so an odd n means that the whole run has even
      // length. "a++" has n = 1 and ends an operand; "a+" has n = 0 and "a+++" has n = 2, and both
      // leave an operator waiting for its right side.
      std::size_t n = 0;
      while (k > 0 && code[k - 1] == c) {
        --k;
        ++n;
      }
      return n % 2 == 1 ? JsCtx::kDivOp : JsCtx::kRegexp;
    }
    case '.':
      // A dot after a digit is the end of a number such as "1.", so a "/" after it divides.
      if (end >= 2 && code[end - 2] >= '0' && code[end - 2] <= '9') return JsCtx::kDivOp;
      return JsCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case '{':
    // A closing brace is read as the end of a block, after which a new statement, and so a regular
    // expression, may start.
    case '}':
    case ':':
    case ';':
      return JsCtx::kRegexp;
    default:
      break;
  }
  if (IsJsIdentPart(c)) {
    // Walks back to the start of the whole word, so that "return" is found as a keyword but
    // "myreturn" is an ordinary operand.
    std::size_t k = end;
    while (k > 0 && IsJsIdentPart(code[k - 1])) --k;
    std::string_view word = code.substr(k, end - k);
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "break", "case",       "continue", "delete", "do",  "else",   "finally",
        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
    if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end()) {
      // These keywords are followed by an expression or a statement, not by a division: "return
      // /a/" holds a regular expression.
      return JsCtx::kRegexp;
    }
    return JsCtx::kDivOp;
  }
  return JsCtx::kDivOp;  // ')' ']' and the like end an operand
}

// Index of the first unescaped `q` at or after i, or npos.
std::size_t FindUnescaped(std::string_view s, std::size_t i, char q) {
  for (; i < s.size(); ++i) {
    // Skips the backslash together with the character after it. In `a\"b"` a search for the double
    // quote passes index 2 and returns 4. A backslash at the very end takes i past the size, which
    // simply ends the loop.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return std::string_view::npos;
}

// Moves the URL part forward only. A "?" or "#" leads to kQueryOrFrag from any part, while other
// text changes only kNone. White space alone leaves kNone, because the URL has not begun yet.
void TrackUrl(EscapeContext& c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone &&
             std::any_of(s.begin(), s.end(), [](char ch) { return !IsHtmlSpace(ch); })) {
    c.url = UrlPart::kPreQuery;
  }
}

// ---------------------------------------------------------------------------
// Inside JS, CSS, URL and plain attribute or RCDATA content (no HTML
// structure): one step per state, each reading from s[i] and returning where
// the next step starts (s.size() when the text is used up).

using InnerStep = std::size_t (*)(EscapeContext& c, std::string_view s, std::size_t i);

// The step for states that text cannot leave by itself, such as a plain attribute value, RCDATA or
// srcset. Their end is found by InAttrValue or InElementBody.
std::size_t InnerRest(EscapeContext&, std::string_view s, std::size_t) { return s.size(); }

// The caller has already cut the text at the end of the attribute, so all that remains belongs to
// the URL.
std::size_t InnerUrl(EscapeContext& c, std::string_view s, std::size_t i) {
  TrackUrl(c, s.substr(i));
  return s.size();
}

// Finds the next character that changes state; tracks the expression
// context through everything before it.
std::size_t InnerJs(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t j = s.find_first_of("\"'`/", i);
  std::size_t stop = j == std::string_view::npos ? s.size() : j;
  // The last non-space character before `stop` decides the JS context.
  std::size_t e = stop;
  while (e > i && (IsHtmlSpace(s[e - 1]) || s[e - 1] == '\v')) --e;
  // If there is only space before the stop, c.js keeps its earlier value; that is how the "/" in
  // `"a" / 2` is still seen as a division after the string was closed. The text is passed from its
  // start so that the look back can see whole words.
  if (e > i) c.js = JsCtxAfter(s.substr(0, e), e);
  if (j == std::string_view::npos) return s.size();
  char ch = s[j];
  i = j + 1;
  if (ch == '"') {
    c.state = State::kJsDqStr;
  } else if (ch == '\'') {
    c.state = State::kJsSqStr;
  } else if (ch == '`') {
    c.state = State::kJsTmplLit;
  } else if (i < s.size() && s[i] == '/') {
    c.state = State::kJsLineCmt;
    ++i;
  } else if (i < s.size() && s[i] == '*') {
    c.state = State::kJsBlockCmt;
    ++i;
  } else if (c.js == JsCtx::kRegexp) {
    // Reached with a "/" that no "/" or "*" follows, or that is the last character of the text;
    // c.js alone then decides what it means.
    c.state = State::kJsRegexp;
  } else if (c.js == JsCtx::kDivOp) {
    // The division operator now waits for its right operand. In "a / /b/" the first slash divides
    // and sets this, so that the second one opens a regular expression.
    c.js = JsCtx::kRegexp;
  } else {
    // With kUnknown the slash could be either, and everything after it would depend on the guess,
    // so the machine stops with an error.
    c.state = State::kError;
  }
  return i;
}

std::size_t InnerJsQuoted(EscapeContext& c, std::string_view s, std::size_t i) {
  // One step serves all three kinds of literal; the state tells which character closes it.
  char q = c.state == State::kJsDqStr ? '"' : c.state == State::kJsSqStr ? '\'' : '`';
  std::size_t j = FindUnescaped(s, i, q);
  if (j == std::string_view::npos) return s.size();
  c.state = State::kJs;
  // A finished literal is an operand, so a "/" right after it divides.
  c.js = JsCtx::kDivOp;
  return j + 1;
}

std::size_t InnerJsRegexp(EscapeContext& c, std::string_view s, std::size_t i) {
  // A "/" inside a character class does not end the expression: in "[/]x/" the slash at index 1 is
  // passed over and the one at index 4 closes it.
  bool in_class = false;
  std::size_t j = i;
  for (; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '[') {
      in_class = true;
    } else if (s[j] == ']') {
      in_class = false;
    } else if (s[j] == '/' && !in_class) {
      break;
    }
  }
  // This has to be >= and not ==, because a backslash as the last character moves j to one past
  // the size. Returning s.size() keeps the result within the text.
  if (j >= s.size()) return s.size();
  c.state = State::kJs;
  // The expression is an operand. Flags that follow, as in "/a/g", are then read by InnerJs as a
  // word, which gives kDivOp again.
  c.js = JsCtx::kDivOp;
  return j + 1;
}

std::size_t InnerLineComment(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t j = s.find_first_of("\n\r", i);
  if (j == std::string_view::npos) return s.size();
  // c.js is left alone, so a comment does not change what a "/" means after it: in "a // x" with
  // "/ 2" on the next line, that slash still divides.
  c.state = c.state == State::kJsLineCmt ? State::kJs : State::kCss;
  return j + 1;
}

std::size_t InnerBlockComment(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t j = s.find("*/", i);
  if (j == std::string_view::npos) return s.size();
  // As with line comments, the state remembers which language to return to, and the JS context
  // from before the comment is kept.
  c.state = c.state == State::kJsBlockCmt ? State::kJs : State::kCss;
  return j + 2;
}

// Whether s[j] is the "(" of a CSS url(.
bool IsCssUrlOpen(std::string_view s, std::size_t j) {
  // The character before "url" must not belong to a longer name: "myurl(" and "x-url(" are
  // ordinary functions. The j == 3 case, with "url" at the very start, avoids reading before the
  // text.
  return s[j] == '(' && j >= 3 && IEquals(s.substr(j - 3, 3), "url") &&
         (j == 3 || !(IsAsciiAlnum(s[j - 4]) || s[j - 4] == '-' || s[j - 4] == '_'));
}

// After "url(": a quoted or an unquoted URL.
std::size_t EnterCssUrl(EscapeContext& c, std::string_view s, std::size_t k) {
  while (k < s.size() && IsHtmlSpace(s[k])) ++k;
  // Each url( starts a new URL, whatever an earlier one in the same style had reached.
  c.url = UrlPart::kNone;
  if (k < s.size() && s[k] == '"') {
    c.state = State::kCssDqUrl;
    return k + 1;
  }
  if (k < s.size() && s[k] == '\'') {
    c.state = State::kCssSqUrl;
    return k + 1;
  }
  // Also chosen when the text stops right after "url(" and its spaces, where no quote has been
  // seen.
  c.state = State::kCssUrl;
  return k;
}

std::size_t InnerCss(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t j = i;
  for (; j < s.size(); ++j) {
    char ch = s[j];
    if (ch == '"' || ch == '\'') break;
    // Needs the next character to exist, so a lone "/" at the end is plain CSS. This test is also
    // what allows s[j + 1] to be read below without another bounds check.
    if (ch == '/' && j + 1 < s.size() && (s[j + 1] == '*' || s[j + 1] == '/')) break;
    if (IsCssUrlOpen(s, j)) break;
  }
  if (j >= s.size()) return s.size();
  char ch = s[j];
  if (ch == '"' || ch == '\'') {
    c.state = ch == '"' ? State::kCssDqStr : State::kCssSqStr;
    return j + 1;
  }
  if (ch == '/') {
    c.state = s[j + 1] == '*' ? State::kCssBlockCmt : State::kCssLineCmt;
    return j + 2;
  }
  // Quotes and comments are dealt with above, so s[j] can only be the "(" of a url( here.
  return EnterCssUrl(c, s, j + 1);
}

std::size_t InnerCssString(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t j = FindUnescaped(s, i, c.state == State::kCssDqStr ? '"' : '\'');
  if (j == std::string_view::npos) return s.size();
  c.state = State::kCss;
  return j + 1;
}

std::size_t InnerCssUrl(EscapeContext& c, std::string_view s, std::size_t i) {
  char q = c.state == State::kCssDqUrl ? '"' : c.state == State::kCssSqUrl ? '\'' : ')';
  std::size_t j = FindUnescaped(s, i, q);
  // Only the text up to the closing character is tracked, so that a "?" or "#" in the CSS after
  // the URL is not taken for a part of it. Without a closing character everything left is tracked.
  TrackUrl(c, s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
  if (j == std::string_view::npos) return s.size();
  c.state = State::kCss;
  // The URL part means nothing outside a URL. After a quoted URL the remaining ")" is read as
  // plain CSS.
  c.url = UrlPart::kNone;
  return j + 1;
}

// The size of both step tables. It holds only while kError is the last enumerator of State.
constexpr std::size_t kStates = static_cast<std::size_t>(State::kError) + 1;

// Points several states at one step function. A state set twice keeps the later function, so the
// default fill must come first.
template <class Fn>
constexpr void Set(std::array<Fn, kStates>& t, std::initializer_list<State> states, Fn fn) {
  for (State s : states) t[static_cast<std::size_t>(s)] = fn;
}

constexpr std::array<InnerStep, kStates> kInnerSteps = [] {
  std::array<InnerStep, kStates> t{};
  // Gives each state without a step of its own a function that uses up the text, so that RunInner
  // cannot call a null pointer.
  t.fill(InnerRest);
  Set<InnerStep>(t, {State::kUrl}, InnerUrl);
  Set<InnerStep>(t, {State::kJs}, InnerJs);
  Set<InnerStep>(t, {State::kJsDqStr, State::kJsSqStr, State::kJsTmplLit}, InnerJsQuoted);
  Set<InnerStep>(t, {State::kJsRegexp}, InnerJsRegexp);
  Set<InnerStep>(t, {State::kJsLineCmt, State::kCssLineCmt}, InnerLineComment);
  Set<InnerStep>(t, {State::kJsBlockCmt, State::kCssBlockCmt}, InnerBlockComment);
  Set<InnerStep>(t, {State::kCss}, InnerCss);
  Set<InnerStep>(t, {State::kCssDqStr, State::kCssSqStr}, InnerCssString);
  Set<InnerStep>(t, {State::kCssDqUrl, State::kCssSqUrl, State::kCssUrl}, InnerCssUrl);
  return t;
}();

// Runs the inner machine over `s`; returns the context after it.
EscapeContext RunInner(EscapeContext c, std::string_view s) {
  std::size_t i = 0;
  // Every inner step returns a position beyond the one it was given, which is what ends this loop.
  // An empty text returns the context unchanged, and kError stops at once.
  while (i < s.size() && c.state != State::kError) {
    i = kInnerSteps[static_cast<std::size_t>(c.state)](c, s, i);
  }
  return c;
}

// Tells an element's body from its start tag. TagName sets c.element as soon as the name is read,
// so in `<script src=` the element is already kScript while the state is still one of the tag's.
bool InElementContent(State s) {
  switch (s) {
    case State::kRcdata:
    case State::kJs:
    case State::kJsDqStr:
    case State::kJsSqStr:
    case State::kJsRegexp:
    case State::kJsBlockCmt:
    case State::kJsLineCmt:
    case State::kJsTmplLit:
    case State::kCss:
    case State::kCssDqStr:
    case State::kCssSqStr:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
    case State::kCssBlockCmt:
    case State::kCssLineCmt:
      return true;
    default:
      return false;
  }
}

// Index of the end tag "</name" (any case, followed by a non-name
// character or the end), or npos.
std::size_t FindEndTag(std::string_view s, std::size_t i, std::string_view name) {
  while (true) {
    std::size_t j = s.find("</", i);
    if (j == std::string_view::npos) return j;
    std::size_t k = j + 2;
    // The character after the name must not continue it: "</scripts>" does not close a script, but
    // "</script" at the end of the text counts as a match.
    if (k + name.size() <= s.size() && IEquals(s.substr(k, name.size()), name) &&
        (k + name.size() == s.size() || !IsAsciiAlnum(s[k + name.size()]))) {
      return j;
    }
    i = j + 2;
  }
}

// ---------------------------------------------------------------------------
// HTML structure: one step per state, each reading from s[i], writing what
// it read to `out` (comments left out) and returning where the next step
// starts (s.size() when the text is used up).

using HtmlStep = std::size_t (*)(EscapeContext& c, std::string_view s, std::size_t i,
                                 std::string& out);

// A state with nothing more to read in this text.
std::size_t HtmlRest(EscapeContext&, std::string_view s, std::size_t, std::string&) {
  // Uses up the text without writing it to `out`.
  return s.size();
}

bool IsTagNameChar(char c) { return IsAsciiAlnum(c) || c == '-' || c == ':'; }

// A tag name starting at s[i]; the tag's attributes come next.
std::size_t TagName(EscapeContext& c, std::string_view s, std::size_t i, bool end_tag,
                    std::string& out) {
  std::size_t k = i;
  while (k < s.size() && IsTagNameChar(s[k])) ++k;
  out.append(s.substr(i, k - i));
  // If the text stops within or right after the name, kTagName makes the next text show that the
  // name is finished; otherwise the character at k is already known to end it.
  c.state = k == s.size() ? State::kTagName : State::kTag;
  // An end tag gets kNone, so that its ">" leads to plain text and "</script>" does not open a
  // script again.
  c.element = end_tag ? Element::kNone : ElementFor(s.substr(i, k - i));
  return k;
}

std::size_t HtmlText(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  std::size_t lt = s.find('<', i);
  if (lt == std::string_view::npos) {
    out.append(s.substr(i));
    return s.size();
  }
  out.append(s.substr(i, lt - i));
  if (s.substr(lt, 4) == "<!--") {
    // The text before the comment is already written, but the "<!--" is not, and HtmlComment
    // writes nothing either, so the comment vanishes from the output.
    c.state = State::kHtmlCmt;
    return lt + 4;
  }
  std::size_t j = lt + 1;
  bool end_tag = j < s.size() && s[j] == '/';
  if (end_tag) ++j;
  if (j == s.size()) {
    // The text stops right before a tag name.
    out.append(s.substr(lt));
    c.state = end_tag ? State::kEndTagOpen : State::kTagOpen;
    return s.size();
  }
  out.append(s.substr(lt, j - lt));
  // A "<" that no letter follows, as in "a < b", is ordinary text. It has been written, and the
  // state stays kText from the next character on.
  if (!IsAsciiAlpha(s[j])) return j;
  return TagName(c, s, j, end_tag, out);
}

std::size_t HtmlTagOpen(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  bool end_tag = c.state == State::kEndTagOpen;
  // Resumes after a "<" or "</" that ended the previous text and was already written there.
  if (!end_tag && s[i] == '/') {
    out.push_back('/');
    c.state = State::kEndTagOpen;
    return i + 1;
  }
  if (!IsAsciiAlpha(s[i])) {
    // Nothing is used up here: HtmlText reads the same character again, and the changed state
    // keeps the loop going.
    c.state = State::kText;
    return i;
  }
  return TagName(c, s, i, end_tag, out);
}

// The name was cut by a branch: it may not go on.
std::size_t HtmlTagNameEnd(EscapeContext& c, std::string_view s, std::size_t i, std::string&) {
  // c.element was derived from the name as it stood. If "<scr" could go on with "ipt", the element
  // would be wrong for its whole content, so a further name character is an error.
  c.state = IsTagNameChar(s[i]) ? State::kError : State::kTag;
  return i;
}

// The value was the whole name: a name character here would extend it into
// a name nobody checked.
std::size_t HtmlValueNameEnd(EscapeContext& c, std::string_view s, std::size_t i, std::string&) {
  if (IsHtmlSpace(s[i]) || s[i] == '>' || s[i] == '/') {
    c.state = State::kTag;
  } else if (s[i] == '=') {
    // The "=" is not used up, since HtmlAfterName reads and writes it. The other cases likewise
    // leave the character to the step of the state they choose.
    c.state = State::kAfterName;
  } else {
    c.state = State::kError;
  }
  return i;
}

// One branch may have left an attribute name unfinished: only a character
// that ends every name may follow.
std::size_t HtmlNameEnd(EscapeContext& c, std::string_view s, std::size_t i, std::string&) {
  if (IsHtmlSpace(s[i]) || s[i] == '>' || s[i] == '/') {
    c.state = State::kTag;
    c.attr = AttrType::kNone;
  } else {
    // Even "=" is refused: a value would follow whose type depends on a name that is not known for
    // certain.
    c.state = State::kError;
  }
  return i;
}

std::size_t AttrNameEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && !IsHtmlSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
  return i;
}

std::size_t HtmlTag(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  std::size_t k = i;
  while (k < s.size() && (IsHtmlSpace(s[k]) || s[k] == '/')) ++k;
  out.append(s.substr(i, k - i));
  if (k == s.size()) return k;
  if (s[k] == '>') {
    out.push_back('>');
    // Replaces the whole context according to the element: JS after "<script>", CSS after
    // "<style>", plain text after an end tag.
    c = ElementContent(c.element);
    return k + 1;
  }
  std::size_t e = AttrNameEnd(s, k);
  out.append(s.substr(k, e - k));
  // The type is taken from the part of the name read so far. If s[k] is "=", the name is empty and
  // has type kNone, and HtmlAfterName then reads the "=".
  c.attr = AttrTypeFor(s.substr(k, e - k));
  c.state = e == s.size() ? State::kAttrName : State::kAfterName;
  return e;
}

// A name continued after a value keeps the safe type it began with.
std::size_t HtmlAttrName(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  std::size_t e = AttrNameEnd(s, i);
  out.append(s.substr(i, e - i));
  // At the end of the text the state stays kAttrName, so the name can still go on in the next
  // text.
  if (e < s.size()) c.state = State::kAfterName;
  return e;
}

std::size_t HtmlAfterName(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  std::size_t k = i;
  while (k < s.size() && IsHtmlSpace(s[k])) ++k;
  out.append(s.substr(i, k - i));
  if (k == s.size()) return k;
  if (s[k] == '=') {
    out.push_back('=');
    c.state = State::kBeforeValue;
    return k + 1;
  }
  // No "=" came, so the attribute has no value, like "checked" in "<input checked>". The type is
  // cleared so that it cannot pass to the next attribute, which starts at k.
  c.state = State::kTag;
  c.attr = AttrType::kNone;
  return k;
}

std::size_t HtmlBeforeValue(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  std::size_t k = i;
  while (k < s.size() && IsHtmlSpace(s[k])) ++k;
  out.append(s.substr(i, k - i));
  if (k == s.size()) return k;
  if (s[k] == '"' || s[k] == '\'') {
    c.delim = s[k] == '"' ? Delim::kDouble : Delim::kSingle;
    out.push_back(s[k]);
    ++k;
  } else if (s[k] == '>') {
    // "<a href=>": no value after all.
    c.state = State::kTag;
    c.attr = AttrType::kNone;
    return k;
  } else {
    // Unquoted: the character at k is already part of the value, so it is left for InAttrValue to
    // read.
    c.delim = Delim::kSpace;
  }
  // The delimiter must be set before this returns, because ProcessText goes by it to send the
  // following text to InAttrValue.
  c = AttrStart(c);
  return k;
}

std::size_t HtmlComment(EscapeContext& c, std::string_view s, std::size_t i, std::string&) {
  std::size_t e = s.find("-->", i);
  // The comment may end in a later text, so the state stays and this text is dropped.
  if (e == std::string_view::npos) return s.size();
  c.state = State::kText;
  return e + 3;
}

constexpr std::array<HtmlStep, kStates> kHtmlSteps = [] {
  std::array<HtmlStep, kStates> t{};
  t.fill(HtmlRest);
  Set<HtmlStep>(t, {State::kText}, HtmlText);
  Set<HtmlStep>(t, {State::kTagOpen, State::kEndTagOpen}, HtmlTagOpen);
  Set<HtmlStep>(t, {State::kTagName}, HtmlTagNameEnd);
  Set<HtmlStep>(t, {State::kValueNameEnd}, HtmlValueNameEnd);
  Set<HtmlStep>(t, {State::kTag}, HtmlTag);
  Set<HtmlStep>(t, {State::kAttrName}, HtmlAttrName);
  Set<HtmlStep>(t, {State::kNameEnd}, HtmlNameEnd);
  Set<HtmlStep>(t, {State::kAfterName}, HtmlAfterName);
  Set<HtmlStep>(t, {State::kBeforeValue}, HtmlBeforeValue);
  Set<HtmlStep>(t, {State::kHtmlCmt}, HtmlComment);
  return t;
}();

// Inside an attribute value: the inner machine runs up to the closing quote
// (or, unquoted, the first space or ">"), after which the tag goes on.
std::size_t InAttrValue(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  // The end is looked for before the inner machine runs, because HTML ends the value there even if
  // a JS or CSS string inside is still open.
  std::size_t end = c.delim == Delim::kDouble   ? s.find('"', i)
                    : c.delim == Delim::kSingle ? s.find('\'', i)
                                                : s.find_first_of(" \t\n\f\r>", i);
  std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
  c = RunInner(c, part);
  out.append(part);
  if (end == std::string_view::npos || c.state == State::kError) return s.size();
  // A closing quote is written and passed over here. The space or ">" after an unquoted value
  // belongs to the tag and is left for HtmlTag.
  if (c.delim != Delim::kSpace) out.push_back(s[end++]);
  Element el = c.element;
  // Clears the delimiter, type and inner state but keeps the element, so that the ">" of `<script
  // src="a.js">` still leads to script content.
  c = EscapeContext{};
  c.state = State::kTag;
  c.element = el;
  return end;
}

// Inside a script, style, title or textarea element: the inner machine runs
// up to the element's end tag.
std::size_t InElementBody(EscapeContext& c, std::string_view s, std::size_t i, std::string& out) {
  // As with attributes, the end is found first: "</script>" closes the element even inside a JS
  // string or comment.
  std::size_t end = FindEndTag(s, i, ElementName(c.element));
  std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
  c = RunInner(c, part);
  out.append(part);
  if (end == std::string_view::npos || c.state == State::kError) return s.size();
  // The position stays on the "</", so the end tag itself is read and written by the HTML steps.
  c = EscapeContext{};
  return end;
}

}  // namespace

// Carries the context from one piece of text to the next. For `<a href="/x?q=` it goes through the
// tag, the name and the "=", enters kUrl with a double quote, and ends at kQueryOrFrag because of
// the "?".
EscapeContext ProcessText(EscapeContext c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && c.state != State::kError) {
    // The delimiter is tested before the element: in `<script onload="f()">` both are set and the
    // state is kJs, yet the text ends at the quote and not at "</script".
    if (c.delim != Delim::kNone) {
      i = InAttrValue(c, s, i, out);
    } else if (c.element != Element::kNone && InElementContent(c.state)) {
      i = InElementBody(c, s, i, out);
    } else {
      i = kHtmlSteps[static_cast<std::size_t>(c.state)](c, s, i, out);
    }
  }
  // After an error the rest of the text is neither read nor written, so `out` may hold only part
  // of it; the caller must look at the state.
  return c;
}

}  // namespace platform::view::detail
