// The HTML context machine: how template text moves the context an action
// will stand in, and the compile step that attaches an escaper to every
// action once, at load time.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "platform/view/detail.hpp"

namespace platform::view::detail {

namespace {

// Walks the literal text of an HTML template through a state machine and uses the resulting
// Context to choose how the values written by actions are escaped. ProcessText moves a Context
// across text and hands attribute values and the content of script, style, textarea and title to
// RunInner, which knows no tags. Compiler::Get builds one program per template name and start
// context; CompileList and its helpers thread the Context through the nodes, append instructions
// to a Target, and reconcile branches with Join. A Context in kError stops the walk, and the
// Target keeps the first message.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
// Folds ASCII letters only and ignores the locale, so tag and attribute names compare the same way
// everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerStr(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Picks out the elements whose content is not read as tags. Any other name gives kNone, and
// ElementContent then goes back to plain text after the ">".
Element ElementFor(std::string_view name) {
  if (IEquals(name, "script")) return Element::kScript;
  if (IEquals(name, "style")) return Element::kStyle;
  if (IEquals(name, "textarea")) return Element::kTextarea;
  if (IEquals(name, "title")) return Element::kTitle;
  return Element::kNone;
}

// Reverse of ElementFor. The empty result for kNone must not reach FindEndTag, where an empty name
// would match any "</" not followed by a letter or digit; callers test the element first.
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
  // Lowercased once here because every comparison below is case-sensitive: "HREF" and "href" must
  // get the same type. `n` is a view into `name`, so `name` has to live until the function
  // returns.
  std::string name = LowerStr(raw);
  std::string_view n = name;
  if (n.starts_with("data-")) {
    // The rest of the name is classified as if it stood alone: "data-href" becomes "href" and
    // gives kUrl, "data-onclick" becomes "onclick" and gives kScript.
    n.remove_prefix(5);
  } else if (auto colon = n.find(':'); colon != std::string_view::npos) {
    // A namespace declaration such as "xmlns:svg" holds a URL whatever follows the colon. Other
    // prefixes are dropped, so "xlink:href" is judged as "href".
    if (n.substr(0, colon) == "xmlns") return AttrType::kUrl;
    n.remove_prefix(colon + 1);
  }
  static constexpr std::array<std::string_view, 15> kUrlAttrs = {
      "href", "src",  "action",   "formaction", "cite",    "poster", "background", "codebase",
      "data", "icon", "longdesc", "manifest",   "profile", "usemap", "xmlns"};
  if (n == "style") return AttrType::kStyle;
  // Must come before the substring test below, which would find "src" in "srcset" and treat a list
  // of candidates as one URL.
  if (n == "srcset") return AttrType::kSrcset;
  if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), n) != kUrlAttrs.end()) return AttrType::kUrl;
  if (n.starts_with("on")) return AttrType::kScript;
  // A guess for custom names that are in no list: "data-image-url" has become "image-url" by now,
  // contains "url", and gets the URL type.
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return AttrType::kUrl;
  }
  return AttrType::kNone;
}

std::string Context::Describe() const {
  // Indexed by the numeric value of State, so the entries must stay in the enum's order. A state
  // added to the enum needs its entry at the same position here, or the later names shift.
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
  // Builds the text shown in error messages. A URL in a double-quoted attribute whose part could
  // not be settled reads "{URL, in a double-quoted attribute, URL part unknown}".
  std::string s(kStates[static_cast<std::size_t>(state)]);
  if (delim == Delim::kDouble) s += ", in a double-quoted attribute";
  if (delim == Delim::kSingle) s += ", in a single-quoted attribute";
  if (delim == Delim::kSpace) s += ", in an unquoted attribute";
  if (element != Element::kNone) s += fmt::format(", inside <{}>", ElementName(element));
  if (url == UrlPart::kUnknown) s += ", URL part unknown";
  if (js == JsCtx::kUnknown) s += ", JS expression ambiguous";
  return "{" + s + "}";
}

namespace {

// The state an attribute value starts in.
Context AttrStart(Context c) {
  // Changes only the state and the sub-context that belongs to it; delimiter, element and
  // attribute type are carried over. Both ProcessText and Nudge come through here, so a value
  // begun by text and one begun by an action start alike.
  switch (c.attr) {
    case AttrType::kScript:
      c.state = State::kJs;
      // Nothing precedes the code yet, so an expression is expected and a leading "/" opens a
      // regexp.
      c.js = JsCtx::kRegexp;
      break;
    case AttrType::kStyle:
      c.state = State::kCss;
      break;
    case AttrType::kUrl:
      c.state = State::kUrl;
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

// The state after a start tag's ">".
Context ElementContent(Element e) {
  // Starts from a blank Context, so nothing of the tag's last attribute leaks into the content.
  // Only the element is kept, because ProcessText needs its name to find the end tag.
  Context c;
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
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as part of a word, so an
  // identifier with accented letters is not split in the middle.
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// After a word or punctuation in JS, whether a "/" starts a regexp.
JsCtx JsCtxAfter(std::string_view code, std::size_t end) {
  // `end` is one past the last non-space character.
  char c = code[end - 1];
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a single one starts an expression.
      std::size_t k = end - 1;
      // `n` counts the equal signs before the last one. "x++" has n = 1, a complete "++", so a "/"
      // divides; "x+" has n = 0 and "x+++" has n = 2, where the last "+" stands alone and an
      // operand must follow.
      std::size_t n = 0;
      while (k > 0 && code[k - 1] == c) {
        --k;
        ++n;
      }
      return n % 2 == 1 ? JsCtx::kDivOp : JsCtx::kRegexp;
    }
    case '.':
      // A dot after a digit ends a number, as in "1.", and a "/" behind it divides. Any other dot
      // is taken as still waiting for something.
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
    case '}':
    case ':':
    case ';':
      return JsCtx::kRegexp;
    default:
      break;
  }
  if (IsJsIdentPart(c)) {
    std::size_t k = end;
    while (k > 0 && IsJsIdentPart(code[k - 1])) --k;
    std::string_view word = code.substr(k, end - k);
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "break", "case",       "continue", "delete", "do",  "else",   "finally",
        "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
    // These words look like identifiers but are followed by an expression or statement: the "/" in
    // "return /x/" opens a regexp, while the one in "total / 2" divides.
    if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end()) {
      return JsCtx::kRegexp;
    }
    return JsCtx::kDivOp;
  }
  return JsCtx::kDivOp;  // ')' ']' and the like end an operand
}

// Index of the first unescaped `q` at or after i, or npos.
std::size_t FindUnescaped(std::string_view s, std::size_t i, char q) {
  for (; i < s.size(); ++i) {
    // Skips the escaped character along with the backslash. A backslash at the very end moves `i`
    // past the size, which the loop condition handles, and the result is npos.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return std::string_view::npos;
}

// Advances the URL part over literal text. "/a/" moves kNone to kPreQuery, "/a?b=" moves to
// kQueryOrFrag, and blanks alone leave kNone. A "?" or "#" settles even kUnknown, since either
// branch is then past the path; without one, kUnknown stays.
void TrackUrl(Context& c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone &&
             std::any_of(s.begin(), s.end(), [](char ch) { return !IsHtmlSpace(ch); })) {
    c.url = UrlPart::kPreQuery;
  }
}

// Transitions inside JS, CSS, URL and plain attribute or RCDATA content (no
// HTML structure). Returns the context after `s`.
Context RunInner(Context c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && c.state != State::kError) {
    switch (c.state) {
      case State::kAttr:
      case State::kRcdata:
      case State::kSrcset:
        // These states have no inner structure to follow. Only the closing delimiter or end tag
        // ends them, and ProcessText has already cut `s` there.
        return c;
      case State::kUrl:
        TrackUrl(c, s.substr(i));
        return c;
      case State::kJs: {
        // Find the next character that changes state; track the expression
        // context through everything before it.
        std::size_t j = s.find_first_of("\"'`/", i);
        std::size_t stop = j == std::string_view::npos ? s.size() : j;
        // The last non-space character before `stop` decides the JS context.
        std::size_t e = stop;
        while (e > i && (IsHtmlSpace(s[e - 1]) || s[e - 1] == '\v')) --e;
        // Passes the text from the start of `s`, not from `i`, so that JsCtxAfter can look back
        // over a whole word or a run of signs. If only blanks lie between `i` and `stop`, the
        // earlier context stands; this is how the kDivOp left by an action survives the space in
        // "{{.N}} / 2".
        if (e > i) c.js = JsCtxAfter(s.substr(0, e), e);
        if (j == std::string_view::npos) return c;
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
          c.state = State::kJsRegexp;
        } else if (c.js == JsCtx::kDivOp) {
          // The slash was a division, so an operand must follow: in "a / /b/" the second slash
          // opens a regexp.
          c.js = JsCtx::kRegexp;
        } else {
          // The context is kUnknown because branches disagreed before this slash. Reading it
          // either way could put the rest of the script in the wrong state, so the walk stops and
          // CompileText reports it.
          c.state = State::kError;
        }
        break;
      }
      case State::kJsDqStr:
      case State::kJsSqStr:
      case State::kJsTmplLit: {
        char q = c.state == State::kJsDqStr ? '"' : c.state == State::kJsSqStr ? '\'' : '`';
        std::size_t j = FindUnescaped(s, i, q);
        if (j == std::string_view::npos) return c;
        c.state = State::kJs;
        // A finished string or template literal is an operand, so a "/" right after it divides.
        c.js = JsCtx::kDivOp;
        i = j + 1;
        break;
      }
      case State::kJsRegexp: {
        // Inside a character class a "/" does not end the regexp: in "/[/]/" only the last slash
        // closes it.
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
        // The test is ">=" because a trailing backslash skips one further and can leave `j` at
        // size + 1.
        if (j >= s.size()) return c;
        c.state = State::kJs;
        c.js = JsCtx::kDivOp;
        i = j + 1;
        break;
      }
      case State::kJsLineCmt:
      case State::kCssLineCmt: {
        std::size_t j = s.find_first_of("\n\r", i);
        if (j == std::string_view::npos) return c;
        // The line break is consumed with the comment. The same branch serves JS and CSS, so the
        // state it came from decides which of the two it returns to.
        c.state = c.state == State::kJsLineCmt ? State::kJs : State::kCss;
        i = j + 1;
        break;
      }
      case State::kJsBlockCmt:
      case State::kCssBlockCmt: {
        std::size_t j = s.find("*/", i);
        if (j == std::string_view::npos) return c;
        c.state = c.state == State::kJsBlockCmt ? State::kJs : State::kCss;
        i = j + 2;
        break;
      }
      case State::kCss: {
        std::size_t j = i;
        for (; j < s.size(); ++j) {
          char ch = s[j];
          if (ch == '"' || ch == '\'') break;
          if (ch == '/' && j + 1 < s.size() && (s[j + 1] == '*' || s[j + 1] == '/')) break;
          // Recognises "url(" in any case, but only as a whole word: "URL(" matches, while "curl("
          // and "my-url(" do not, because the character before the name would make it longer.
          if ((ch == '(') && j >= 3 && IEquals(s.substr(j - 3, 3), "url") &&
              (j == 3 || !(IsAsciiAlnum(s[j - 4]) || s[j - 4] == '-' || s[j - 4] == '_'))) {
            break;
          }
        }
        if (j >= s.size()) return c;
        char ch = s[j];
        if (ch == '"') {
          c.state = State::kCssDqStr;
          i = j + 1;
        } else if (ch == '\'') {
          c.state = State::kCssSqStr;
          i = j + 1;
        } else if (ch == '/') {
          // Reading s[j + 1] stays in range: the scan stops at a "/" only when another character
          // follows it.
          c.state = s[j + 1] == '*' ? State::kCssBlockCmt : State::kCssLineCmt;
          i = j + 2;
        } else {
          std::size_t k = j + 1;
          while (k < s.size() && IsHtmlSpace(s[k])) ++k;
          // Each url() begins a URL of its own, so the part must not carry over from an earlier
          // one. Blanks after the parenthesis are skipped first to see whether the URL is quoted.
          c.url = UrlPart::kNone;
          if (k < s.size() && s[k] == '"') {
            c.state = State::kCssDqUrl;
            ++k;
          } else if (k < s.size() && s[k] == '\'') {
            c.state = State::kCssSqUrl;
            ++k;
          } else {
            c.state = State::kCssUrl;
          }
          i = k;
        }
        break;
      }
      case State::kCssDqStr:
      case State::kCssSqStr: {
        std::size_t j = FindUnescaped(s, i, c.state == State::kCssDqStr ? '"' : '\'');
        if (j == std::string_view::npos) return c;
        c.state = State::kCss;
        i = j + 1;
        break;
      }
      case State::kCssDqUrl:
      case State::kCssSqUrl:
      case State::kCssUrl: {
        char q = c.state == State::kCssDqUrl ? '"' : c.state == State::kCssSqUrl ? '\'' : ')';
        std::size_t j = FindUnescaped(s, i, q);
        // Only the text up to the closing character belongs to the URL; a "?" or "#" later in the
        // stylesheet must not count. For the quoted forms the closing quote ends the state, and
        // the ")" after it is read as ordinary CSS.
        TrackUrl(c, s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return c;
        c.state = State::kCss;
        // Cleared so that CSS after a url() compares equal to CSS that never had one. Otherwise
        // Join would see a difference between branches where none matters.
        c.url = UrlPart::kNone;
        i = j + 1;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

// Tells whether the element's content has begun. `element` is already set while its start tag is
// still being read, so in states such as kTag this must answer false, or attributes would be
// scanned as script or style.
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
  // Returns the position of the "<" so that the caller can read the end tag as markup. For
  // "script", "</SCRIPT >" matches and "</scripts>" does not; the search then resumes after that
  // "</".
  while (true) {
    std::size_t j = s.find("</", i);
    if (j == std::string_view::npos) return j;
    std::size_t k = j + 2;
    if (k + name.size() <= s.size() && IEquals(s.substr(k, name.size()), name) &&
        (k + name.size() == s.size() || !IsAsciiAlnum(s[k + name.size()]))) {
      return j;
    }
    i = j + 2;
  }
}

}  // namespace

Context ProcessText(Context c, std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && c.state != State::kError) {
    // The delimiter must be tested before the element. In a script tag with an onload attribute,
    // the value is in kJs while `element` is already kScript, and the branch below would search
    // for "</script" instead of the closing quote.
    if (c.delim != Delim::kNone) {
      std::size_t end;
      if (c.delim == Delim::kDouble) {
        end = s.find('"', i);
      } else if (c.delim == Delim::kSingle) {
        end = s.find('\'', i);
      } else {
        end = s.find_first_of(" \t\n\f\r>", i);
      }
      std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
      c = RunInner(c, part);
      out.append(part);
      if (end == std::string_view::npos || c.state == State::kError) return c;
      i = end;
      // A closing quote belongs to the value and is consumed. The blank or ">" that ends an
      // unquoted value is left for kTag, which needs to see the ">" to close the tag.
      if (c.delim != Delim::kSpace) {
        out.push_back(s[i]);
        ++i;
      }
      // The value's state, delimiter, type and sub-contexts are all dropped, but the element
      // stays: the ">" of a script tag with a src attribute must still lead into script content.
      Element el = c.element;
      c = Context{};
      c.state = State::kTag;
      c.element = el;
      continue;
    }
    if (c.element != Element::kNone && InElementContent(c.state)) {
      std::size_t end = FindEndTag(s, i, ElementName(c.element));
      std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
      c = RunInner(c, part);
      out.append(part);
      if (end == std::string_view::npos || c.state == State::kError) return c;
      // The end tag ends the content whatever the inner state was, even in the middle of a JS
      // string, as HTML parsers do. `i` stays on the "<", so kText reads "</script" as an ordinary
      // end tag.
      c = Context{};
      i = end;
      continue;
    }
    switch (c.state) {
      case State::kText: {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(s.substr(i));
          return c;
        }
        out.append(s.substr(i, lt - i));
        if (s.substr(lt, 4) == "<!--") {
          // Nothing is appended for a comment, here or in kHtmlCmt, so HTML comments vanish from
          // the rendered page. Text before the comment has already been copied.
          c.state = State::kHtmlCmt;
          i = lt + 4;
          break;
        }
        std::size_t j = lt + 1;
        bool end_tag = j < s.size() && s[j] == '/';
        if (end_tag) ++j;
        if (j == s.size()) {
          // The text stops right before a tag name.
          out.append(s.substr(lt));
          c.state = end_tag ? State::kEndTagOpen : State::kTagOpen;
          return c;
        }
        if (!IsAsciiAlpha(s[j])) {
          // A "<" that no letter follows is plain text, as in "a < b". It is copied and scanning
          // resumes behind it, so the loop moves on by at least one character.
          out.append(s.substr(lt, j - lt));
          i = j;
          break;
        }
        std::size_t k = j;
        while (k < s.size() && (IsAsciiAlnum(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
        out.append(s.substr(lt, k - lt));
        // A name that reaches the end of the text may be incomplete, so kTagName waits to see what
        // comes next. With more text present the name is known to be finished.
        c.state = k == s.size() ? State::kTagName : State::kTag;
        // An end tag carries no element, so its ">" leads back to kText instead of into script or
        // style content.
        c.element = end_tag ? Element::kNone : ElementFor(s.substr(j, k - j));
        i = k;
        break;
      }
      case State::kTagOpen:
      case State::kEndTagOpen: {
        bool end_tag = c.state == State::kEndTagOpen;
        if (!end_tag && s[i] == '/') {
          out.push_back('/');
          ++i;
          c.state = State::kEndTagOpen;
          break;
        }
        if (!IsAsciiAlpha(s[i])) {
          // The character is not consumed; kText reads it again, since it may itself be a "<".
          c.state = State::kText;
          break;
        }
        std::size_t k = i;
        while (k < s.size() && (IsAsciiAlnum(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
        out.append(s.substr(i, k - i));
        c.state = k == s.size() ? State::kTagName : State::kTag;
        c.element = end_tag ? Element::kNone : ElementFor(s.substr(i, k - i));
        i = k;
        break;
      }
      case State::kTagName:
        // The name was cut by a branch: it may not go on.
        if (IsAsciiAlnum(s[i]) || s[i] == '-' || s[i] == ':') {
          c.state = State::kError;
        } else {
          c.state = State::kTag;
        }
        break;
      case State::kValueNameEnd:
        // The value was the whole name: a name character here would extend
        // it into a name nobody checked.
        if (IsHtmlSpace(s[i]) || s[i] == '>' || s[i] == '/') {
          c.state = State::kTag;
        } else if (s[i] == '=') {
          // The written name is complete and its value follows. The attribute type is the kNone
          // that Nudge set, so the value is read as a plain attribute.
          c.state = State::kAfterName;
        } else {
          c.state = State::kError;
        }
        break;
      case State::kTag: {
        std::size_t k = i;
        while (k < s.size() && (IsHtmlSpace(s[k]) || s[k] == '/')) ++k;
        // Slashes between attributes are copied and otherwise ignored, so "<script/>" still opens
        // script content.
        out.append(s.substr(i, k - i));
        i = k;
        if (i == s.size()) return c;
        if (s[i] == '>') {
          out.push_back('>');
          ++i;
          c = ElementContent(c.element);
          break;
        }
        std::size_t e = i;
        while (e < s.size() && !IsHtmlSpace(s[e]) && s[e] != '=' && s[e] != '>' && s[e] != '/') {
          ++e;
        }
        out.append(s.substr(i, e - i));
        c.attr = AttrTypeFor(s.substr(i, e - i));
        // If the text stops within the name, kAttrName records that it may be unfinished;
        // otherwise kAfterName looks for the "=". The type is taken from the characters read here.
        c.state = e == s.size() ? State::kAttrName : State::kAfterName;
        i = e;
        break;
      }
      case State::kAttrName: {
        std::size_t e = i;
        while (e < s.size() && !IsHtmlSpace(s[e]) && s[e] != '=' && s[e] != '>' && s[e] != '/') {
          ++e;
        }
        out.append(s.substr(i, e - i));
        // A name continued after a value keeps the safe type it began with.
        if (e < s.size()) c.state = State::kAfterName;
        i = e;
        break;
      }
      case State::kNameEnd:
        // One branch may have left an attribute name unfinished: only a
        // character that ends every name may follow.
        if (IsHtmlSpace(s[i]) || s[i] == '>' || s[i] == '/') {
          c.state = State::kTag;
          c.attr = AttrType::kNone;
        } else {
          c.state = State::kError;
        }
        break;
      case State::kAfterName: {
        std::size_t k = i;
        while (k < s.size() && IsHtmlSpace(s[k])) ++k;
        out.append(s.substr(i, k - i));
        i = k;
        if (i == s.size()) return c;
        if (s[i] == '=') {
          out.push_back('=');
          ++i;
          c.state = State::kBeforeValue;
        } else {
          // No "=" follows, so the attribute has no value. Its type is cleared and the character
          // is left for kTag, where it may begin the next name or close the tag.
          c.state = State::kTag;
          c.attr = AttrType::kNone;
        }
        break;
      }
      case State::kBeforeValue: {
        std::size_t k = i;
        while (k < s.size() && IsHtmlSpace(s[k])) ++k;
        out.append(s.substr(i, k - i));
        i = k;
        if (i == s.size()) return c;
        if (s[i] == '"' || s[i] == '\'') {
          c.delim = s[i] == '"' ? Delim::kDouble : Delim::kSingle;
          out.push_back(s[i]);
          ++i;
        } else if (s[i] == '>') {
          // "<a href=>": no value after all.
          c.state = State::kTag;
          c.attr = AttrType::kNone;
          break;
        } else {
          c.delim = Delim::kSpace;
        }
        // Runs once the delimiter is set, so the next turn of the loop takes the value branch at
        // the top. For an unquoted value nothing has been consumed, and its first character is
        // read there.
        c = AttrStart(c);
        break;
      }
      case State::kHtmlCmt: {
        std::size_t e = s.find("-->", i);
        // An unclosed comment keeps the state, so following nodes remain inside it; text there is
        // dropped and values get kDrop.
        if (e == std::string_view::npos) return c;
        c.state = State::kText;
        i = e + 3;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

// ---------------------------------------------------------------------------
// Compiling

namespace {

// Moves the context to where a value can stand: a value right in a tag is an
// attribute name; a value right after "=" is an unquoted attribute value.
Context Nudge(Context c) {
  // Contexts already inside a value or in text pass through unchanged. Actions and template calls
  // go through here, and Join uses it to compare a value that is about to begin with one that has
  // begun.
  switch (c.state) {
    case State::kTag:
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = AttrType::kNone;
      break;
    case State::kBeforeValue:
      c.delim = Delim::kSpace;
      c = AttrStart(c);
      break;
    default:
      break;
  }
  return c;
}

Context ErrorCtx() {
  Context c;
  c.state = State::kError;
  return c;
}

// Two branches meet: they must agree, apart from what can be generalised.
Context Join(Context a, Context b) {
  // An error on either side wins, so a failed branch is never hidden by a good one.
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a == b) return a;
  Context x = a;
  x.url = b.url;
  // Tests whether the URL part is the only difference. After `/a{{if .Q}}?q={{end}}` one side is
  // kQueryOrFrag and the other kPreQuery; the result is kUnknown, and only a value or branch that
  // depends on the part fails later.
  if (x == b) {
    x.url = UrlPart::kUnknown;
    return x;
  }
  x = a;
  x.js = b.js;
  // The same for the JS context: kUnknown is accepted here and becomes an error only if a "/"
  // arrives before other code settles it.
  if (x == b) {
    x.js = JsCtx::kUnknown;
    return x;
  }
  // Between two attributes, whether or not a name was just written: the
  // next name starts afresh.
  auto between = [](State st) { return st == State::kTag || st == State::kAfterName; };
  auto in_name = [](State st) {
    return st == State::kAttrName || st == State::kNameEnd || st == State::kTagName ||
           st == State::kValueNameEnd;
  };
  if (a.element == b.element && a.delim == Delim::kNone && b.delim == Delim::kNone) {
    if (between(a.state) && between(b.state)) {
      // Built from scratch, so the attribute type of a name written in just one branch is
      // forgotten, and an "=" after the branches does not give that name a value of its type.
      Context t;
      t.state = State::kTag;
      t.element = a.element;
      return t;
    }
    // One branch may still be inside an attribute name: what follows must
    // not be able to continue it.
    if ((in_name(a.state) && (between(b.state) || in_name(b.state))) ||
        (in_name(b.state) && between(a.state))) {
      Context t;
      t.state = State::kNameEnd;
      t.element = a.element;
      return t;
    }
  }
  // A value that can still become an attribute value joins with one that
  // already did.
  Context na = Nudge(a), nb = Nudge(b);
  // Covers `<p title={{if .X}}{{.Y}}{{end}}>`: one branch is in an unquoted value and the other
  // still in kBeforeValue. Nudged, both are kAttr with the kSpace delimiter, so the value is taken
  // as begun. At least one side must really have moved.
  if (na == nb && (na != a || nb != b)) return na;
  return ErrorCtx();
}

}  // namespace

// What one compile writes into: the template's program, and the first
// error met.
struct Compiler::Target {
  const Parsed& p;
  Compiled& out;
  Error err;
  // The index a jump lands on when it is the end of the program: the text
  // written there may not be merged into the text before it.
  std::size_t label = 0;

  std::vector<Instr>& code() { return out.code; }
  // Appends an instruction. Text written just before it becomes its
  // prefix, so text and action cost one step, unless a jump lands between
  // the two.
  std::size_t Emit(Op op, const Node& n) {
    // In `{{if .A}}x{{end}}{{.B}}` the test is instruction 0, "x" is 1 and the test jumps to 2.
    // Merging the write into instruction 1 would skip .B whenever .A is false; the label, equal to
    // the code size, prevents that.
    if (op != Op::kText && !out.code.empty() && out.code.back().op == Op::kText &&
        label != out.code.size()) {
      Instr& in = out.code.back();
      in.op = op;
      in.line = n.line;
      // A borrowed pointer into the parsed tree, so the parsed template must outlive the program.
      in.pipe = n.pipe.get();
      return out.code.size() - 1;
    }
    Instr in;
    in.op = op;
    in.line = n.line;
    in.pipe = n.pipe.get();
    out.code.push_back(std::move(in));
    // Callers keep the index, not a reference, because compiling a body appends to the vector and
    // can move its instructions.
    return out.code.size() - 1;
  }
  // Marks the end of the program as a place a jump lands on.
  std::int32_t Here() {
    label = out.code.size();
    return static_cast<std::int32_t>(label);
  }
  Context Fail(const Node& n, std::string msg) {
    // Only the first error is kept, since later ones may just follow from it. The returned context
    // makes CompileList stop, so callers can return this result directly.
    if (!err) err = Error(fmt::format("template: {}:{}: {}", p.file, n.line, msg));
    return ErrorCtx();
  }
};

// Compiles template `name` for the context it is called in, once per pair of name and start
// context, since the same text needs different escapers in an attribute and in a script. Returns
// null for a name that was not parsed. A failed compile stays in the memo too, so later calls get
// the same error without compiling again.
Compiled* Compiler::Get(const std::string& name, Context start) {
  auto key = std::make_pair(name, start.Key());
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  auto pit = parsed_.find(name);
  if (pit == parsed_.end()) return nullptr;
  auto owned = std::make_unique<Compiled>();
  Compiled* t = owned.get();
  store_.push_back(std::move(owned));
  // Must be recorded before the body is compiled: a template that calls itself then finds this
  // unfinished entry instead of recursing without end.
  memo_[key] = t;
  t->name = name;
  t->src = &pit->second;
  t->start = start;
  t->end = start;  // assumed while it compiles, for recursive calls
  Target target{pit->second, *t, {}};
  Context end = CompileList(target, pit->second.body, start);
  Error err = std::move(target.err);
  // Calls made while this was unfinished assumed that it ends where it starts. If the real end
  // differs, the code after those calls was given escapers for the wrong context, so the whole
  // template is rejected.
  if (!err && t->recursive && end != start) {
    err = Error(fmt::format("template: {}: template \"{}\" calls itself and ends in {}, not in {}",
                            pit->second.file, name, end.Describe(), start.Describe()));
    end = ErrorCtx();
  }
  t->end = end;
  t->err = err;
  t->done = true;
  t->code.shrink_to_fit();
  return t;
}

Context Compiler::CompileList(Target& t, const std::vector<Node>& in, Context c) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Node& n = in[i];
    if (n.kind == NodeKind::kText && i + 1 < in.size() && in[i + 1].kind == NodeKind::kText) {
      // Texts split by a comment or a trim marker are read as one, so that
      // no tag or attribute name is cut in two.
      Node joined;
      joined.kind = NodeKind::kText;
      // The joined text reports the line of its first piece, so an error in a later piece is shown
      // at that earlier line.
      joined.line = n.line;
      while (i < in.size() && in[i].kind == NodeKind::kText) joined.text += in[i++].text;
      // The inner loop stops one past the last text node; stepping back lets the for loop's own
      // increment land on the next node.
      --i;
      c = CompileNode(t, joined, c);
    } else {
      c = CompileNode(t, n, c);
    }
    if (c.state == State::kError) return c;
  }
  return c;
}

Context Compiler::CompileNode(Target& t, const Node& n, Context c) {
  switch (n.kind) {
    case NodeKind::kText:
      return CompileText(t, n, c);
    case NodeKind::kAction:
      return CompileAction(t, n, c);
    case NodeKind::kIf:
      return CompileIf(t, n, c);
    case NodeKind::kWith:
      return CompileWith(t, n, c);
    case NodeKind::kRange:
      return CompileRange(t, n, c);
    case NodeKind::kTemplate:
      return CompileCall(t, n, c);
  }
  return c;
}

Context Compiler::CompileText(Target& t, const Node& n, Context c) {
  std::string text;
  // Kept because `c` is overwritten and the message depends on where the text began. kTagName,
  // kValueNameEnd and kNameEnd fail on the first character; the only other failure is a "/" in an
  // ambiguous JS context.
  Context before = c;
  c = ProcessText(c, n.text, text);
  if (c.state == State::kError) {
    if (before.state == State::kTagName) {
      return t.Fail(n, fmt::format("text after {} could go on with the tag's name in one branch",
                                   before.Describe()));
    }
    if (before.state == State::kValueNameEnd) {
      return t.Fail(
          n, fmt::format("text after {} would make the value part of a longer attribute name",
                         before.Describe()));
    }
    if (before.state == State::kNameEnd) {
      return t.Fail(n, fmt::format("text after {} could go on with an attribute name in one "
                                   "branch and start a new one in another",
                                   before.Describe()));
    }
    return t.Fail(n, fmt::format("\"/\" after {} could start a division or a regular expression",
                                 before.Describe()));
  }
  // Happens when the text held nothing but an HTML comment. The context may still have changed, so
  // it is returned even though no instruction is needed.
  if (text.empty()) return c;
  // Texts that follow each other in the program are one segment, unless a
  // jump lands between them.
  std::vector<Instr>& code = t.code();
  if (!code.empty() && code.back().op == Op::kText && t.label != code.size()) {
    code.back().text += text;
  } else {
    std::size_t i = t.Emit(Op::kText, n);
    code[i].pipe = nullptr;
    code[i].text = std::move(text);
  }
  return c;
}

namespace {

// Chooses by how much of the URL is already written. With kNone the value may supply the
// beginning, scheme included, so it gets kUrlStart; after a path or a "?" it can only extend what
// is there. kUnknown is refused, because path and query need different escaping.
std::variant<Escaper, std::string> UrlEscaperFor(const Context& c, Escaper e) {
  switch (c.url) {
    case UrlPart::kNone:
      e.kind = EscKind::kUrlStart;
      return e;
    case UrlPart::kPreQuery:
      e.kind = EscKind::kUrlPart;
      return e;
    case UrlPart::kQueryOrFrag:
      e.kind = EscKind::kUrlQuery;
      return e;
    default:
      return fmt::format("a value in {} could be in a URL's path or its query", c.Describe());
  }
}

// The escaper of a value that stands in `c` (already nudged), or an error
// text; `after` is set to the state the text after the value goes on in.
std::variant<Escaper, std::string> EscaperFor(Context& c, State& after) {
  Escaper e;
  // The quoting around the value goes along with the kind, so the same kind can be written
  // differently in a quoted and an unquoted attribute.
  e.delim = c.delim;
  after = c.state;
  switch (c.state) {
    case State::kText:
      e.kind = EscKind::kHtml;
      return e;
    case State::kRcdata:
      e.kind = EscKind::kRcdata;
      return e;
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return std::string("a value cannot stand as a tag name");
    case State::kAttrName:
      e.kind = EscKind::kAttrName;
      // The value is the entire name. kValueNameEnd lets only a blank, "/", ">" or "=" follow as
      // text, and a second value right behind it is refused by the default case.
      after = State::kValueNameEnd;
      return e;
    case State::kAttr:
      e.kind = EscKind::kAttr;
      return e;
    case State::kHtmlCmt:
    case State::kJsBlockCmt:
    case State::kJsLineCmt:
    case State::kCssBlockCmt:
    case State::kCssLineCmt:
      // Values in any kind of comment are accepted but get the drop kind, in line with HTML
      // comments being left out of the output.
      e.kind = EscKind::kDrop;
      return e;
    case State::kUrl:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
      return UrlEscaperFor(c, e);
    case State::kSrcset:
      e.kind = EscKind::kSrcset;
      return e;
    case State::kJs:
      e.kind = EscKind::kJsVal;
      // The written value is an operand, so in "{{.N}} / 2" the slash divides. This is why `c` is
      // taken by reference.
      c.js = JsCtx::kDivOp;
      return e;
    case State::kJsDqStr:
    case State::kJsSqStr:
      e.kind = EscKind::kJsStr;
      return e;
    case State::kJsRegexp:
      e.kind = EscKind::kJsRegexp;
      return e;
    case State::kJsTmplLit:
      return std::string("a value cannot stand in a JS template literal");
    case State::kCss:
      e.kind = EscKind::kCssVal;
      return e;
    case State::kCssDqStr:
    case State::kCssSqStr:
      e.kind = EscKind::kCssStr;
      return e;
    default:
      return fmt::format("a value cannot stand in {}", c.Describe());
  }
}

}  // namespace

Context Compiler::CompileAction(Target& t, const Node& n, Context c) {
  if (!n.pipe->decl.empty()) {
    // A declaration writes nothing, so it needs no escaper and leaves the context as it was, even
    // in places where a value would be refused.
    t.Emit(Op::kBind, n);
    return c;
  }
  if (n.pipe->uses_embed && c.state != State::kText) {
    return t.Fail(n, fmt::format("embed stands in {}; it must stand in HTML text", c.Describe()));
  }
  if (c.state == State::kAttrName) {
    // Part of the name is template text: the whole name, and so what its
    // value holds, would be known only at render time.
    return t.Fail(
        n, fmt::format("a value cannot finish the attribute name begun in {}", c.Describe()));
  }
  // Has to follow the kAttrName check above: nudging turns kTag into kAttrName too, and a value
  // that is a whole name would then look like one finishing a name begun in text.
  c = Nudge(c);
  State after;
  auto e = EscaperFor(c, after);
  if (auto* msg = std::get_if<std::string>(&e)) return t.Fail(n, std::move(*msg));
  std::size_t i = t.Emit(Op::kWrite, n);
  Instr& in = t.code()[i];
  in.esc = std::get<Escaper>(e);
  in.write = TextEscaperFor(in.esc);
  c.state = after;
  return c;
}

// Where a construct with an else branch ends: `branch` jumps to the else
// branch (or past the construct) when its test fails; the body has been
// compiled and ended in `body`.
Context Compiler::CompileAlt(Target& t, const Node& n, Context c, Context body,
                             std::size_t branch) {
  const char* word = n.kind == NodeKind::kIf ? "if" : n.kind == NodeKind::kWith ? "with" : "range";
  Context alt = c;
  if (n.alt.empty()) {
    // With no else branch, a failed test skips the body, so the alternative ends in `c`, the
    // context the construct began in.
    t.code()[branch].target = t.Here();
  } else {
    // Ends the body by jumping over the else branch. It is emitted before Here(), so trailing body
    // text can become its prefix and the else branch starts at the next index.
    std::size_t jump = t.Emit(Op::kJump, n);
    // Emit copied the pipe of the construct's node, which is its condition; the jump has nothing
    // to evaluate.
    t.code()[jump].pipe = nullptr;
    t.code()[branch].target = t.Here();
    alt = CompileList(t, n.alt, c);
    if (alt.state == State::kError) return alt;
    t.code()[jump].target = t.Here();
  }
  Context joined = Join(body, alt);
  if (joined.state == State::kError) {
    // Doubled braces are fmt escapes, so with "if" the message starts with "{{if}} branches end".
    return t.Fail(n, fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", word,
                                 body.Describe(), alt.Describe()));
  }
  return joined;
}

Context Compiler::CompileIf(Target& t, const Node& n, Context c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  // The target is still unset here; CompileAlt fills it in once the length of the body is known.
  std::size_t branch = t.Emit(Op::kIf, n);
  Context body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  return CompileAlt(t, n, c, body, branch);
}

Context Compiler::CompileWith(Target& t, const Node& n, Context c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  std::size_t branch = t.Emit(Op::kWithBegin, n);
  // Reserves a slot for this block in the template's count of locals. The begin and end
  // instructions carry the same number, so nested blocks do not share one.
  std::int32_t local = t.out.nlocals++;
  t.code()[branch].local = local;
  Context body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  // Emitted before CompileAlt sets the branch target, so a failed test lands behind it and the end
  // step runs only after the body.
  std::size_t end = t.Emit(Op::kWithEnd, n);
  t.code()[end].local = local;
  return CompileAlt(t, n, c, body, branch);
}

Context Compiler::CompileRange(Target& t, const Node& n, Context c) {
  if (n.pipe->uses_embed) return t.Fail(n, "embed cannot stand in a condition");
  std::size_t branch = t.Emit(Op::kRangeBegin, n);
  std::int32_t local = t.out.nlocals++;
  t.code()[branch].local = local;
  // Both the place the loop jumps back to and the point to which a second pass rewinds. Body text
  // cannot be merged into the instruction before it, which is the range begin and not text.
  const std::size_t body_start = t.code().size();
  const int nlocals = t.out.nlocals;
  const std::size_t label = t.label;
  Context body = CompileList(t, n.body, c);
  if (body.state == State::kError) return body;
  // The loop runs its body again from where the body ended.
  Context loop = Join(c, body);
  if (loop.state == State::kError) {
    return t.Fail(n, fmt::format("{{{{range}}}} loop body ends in {}, not in {} where it began",
                                 body.Describe(), c.Describe()));
  }
  if (loop != c) {
    // The first pass chose escapers for the context of the first iteration only, so its code is
    // discarded. Locals and label are rewound with it, so the second pass numbers slots and merges
    // text as if the first had not run.
    t.code().resize(body_start);
    t.out.nlocals = nlocals;
    t.label = label;
    Context again = CompileList(t, n.body, loop);
    if (again.state == State::kError) return again;
    // The second pass must end within the context it assumed. In a script, `[{{range .}}{{.}}
    // {{end}}` begins as kRegexp and ends as kDivOp, so `loop` is kUnknown; the second pass ends
    // as kDivOp again, which joins back to kUnknown, and the loop is accepted.
    if (Join(loop, again) != loop) {
      return t.Fail(n, fmt::format("{{{{range}}}} loop body ends in {}, not in {}",
                                   again.Describe(), loop.Describe()));
    }
  }
  std::size_t next = t.Emit(Op::kRangeNext, n);
  t.code()[next].local = local;
  // Jumps to the body, not to the begin instruction, so the pipe and any text prefixed to it are
  // not run again for each element.
  t.code()[next].target = static_cast<std::int32_t>(body_start);
  // Passes `loop` instead of the context of one pass, because it covers every iteration;
  // CompileAlt joins it with the case where the range is empty.
  return CompileAlt(t, n, c, loop, branch);
}

Context Compiler::CompileCall(Target& t, const Node& n, Context c) {
  if (n.pipe && n.pipe->uses_embed) return t.Fail(n, "embed cannot be a template's argument");
  // A call right after "=" or inside a tag begins a value or a name just as an action does, so the
  // callee is compiled for that nudged context.
  c = Nudge(c);
  Compiled* callee = Get(n.text, c);
  std::size_t i = t.Emit(Op::kCall, n);
  t.code()[i].callee = callee;
  t.code()[i].name = n.text;
  // The name was not parsed. The call is still emitted, with its name and a null callee, and the
  // context is taken as unchanged so that the rest of the template compiles.
  if (!callee) return c;
  if (!callee->done) {
    // A recursive call: assume it ends where it began; checked in Get.
    callee->recursive = true;
    return c;
  }
  if (callee->err) {
    // The callee's message is passed on as it is, so it points at the file and line in the called
    // template, not at this call.
    if (!t.err) t.err = callee->err;
    return ErrorCtx();
  }
  // The callee may end elsewhere than it began, for example by opening a tag that the caller
  // closes, so the text after the call continues from its end context.
  return callee->end;
}

}  // namespace platform::view::detail
