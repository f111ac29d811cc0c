// An article's HTML as plain text for the index and the snippets.

#include "internal/services/search/text.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/core/text.hpp"

namespace quillmere::search {
namespace {

using platform::text::IEquals;

// Elements whose tags separate words: a line, a block, a cell.
constexpr std::array<std::string_view, 30> kBreakingTags = {
    "br",         "p",       "div",    "li",     "ul",     "ol",        "dl",    "dt",
    "dd",         "h1",      "h2",     "h3",     "h4",     "h5",        "h6",    "pre",
    "blockquote", "table",   "tr",     "td",     "th",     "thead",     "tbody", "hr",
    "section",    "article", "header", "footer", "figure", "figcaption"};

// Names are matched exactly, case included. The blanks among the values end up in PlainText's
// collapsing of white space, and "shy" yields the soft hyphen that PlainText drops.
constexpr std::pair<std::string_view, char32_t> kEntities[] = {
    {"amp", U'&'},    {"lt", U'<'},       {"gt", U'>'},     {"quot", U'"'},  {"apos", U'\''},
    {"nbsp", U' '},   {"mdash", U'—'},    {"ndash", U'–'},  {"laquo", U'«'}, {"raquo", U'»'},
    {"hellip", U'…'}, {"bdquo", U'„'},    {"ldquo", U'“'},  {"rdquo", U'”'}, {"lsquo", U'‘'},
    {"rsquo", U'’'},  {"copy", U'©'},     {"times", U'×'},  {"minus", U'−'}, {"rarr", U'→'},
    {"larr", U'←'},   {"shy", U'\u00AD'}, {"thinsp", U' '}, {"ensp", U' '},  {"emsp", U' '},
    {"middot", U'·'}, {"deg", U'°'},      {"plusmn", U'±'},
};

// The element name of a tag's text (after "<" or "</").
std::string_view TagName(std::string_view tag) {
  // Stops at the first byte that is no ASCII letter or digit, so "br/" gives "br" and "h2 class=x"
  // gives "h2". An empty result tells PlainText that no element name follows.
  std::size_t i = 0;
  while (i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) != 0)) ++i;
  return tag.substr(0, i);
}

bool Breaking(std::string_view name) {
  for (std::string_view b : kBreakingTags) {
    if (IEquals(b, name)) return true;
  }
  return false;
}

// Decodes the reference at `s` (just after "&"); the code point and the bytes
// it took, ";" included, or nothing.
std::optional<std::pair<char32_t, std::size_t>> Reference(std::string_view s) {
  std::size_t semi = s.find(';');
  // The bound keeps a stray "&" from pairing with a distant semicolon, yet leaves room for the
  // longest code points, such as "#x10FFFF" with its 8 bytes.
  if (semi == std::string_view::npos || semi == 0 || semi > 10) return std::nullopt;
  std::string_view name = s.substr(0, semi);
  if (name[0] == '#') {
    int base = 10;
    std::string_view digits = name.substr(1);
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    std::uint32_t cp = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    // The number must use up all the digits: "&#12x;", "&#;" and a value too large for 32 bits are
    // no references and stay in the text as written.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return std::nullopt;
    }
    // Zero, surrogates and values past the Unicode range have no usable character, so the
    // replacement character stands in for them.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    // For "#1105;" the semicolon is at 5, so the length is 6; the caller adds 1 for the "&".
    return std::pair{static_cast<char32_t>(cp), semi + 1};
  }
  for (const auto& [n, cp] : kEntities) {
    if (n == name) return std::pair{cp, semi + 1};
  }
  return std::nullopt;
}

}  // namespace

// One pass over the bytes, in which each branch moves `i` forward before the next turn. Markup is
// tried first, then references, then plain characters. White space goes through put_space, and
// whatever writes another character must clear `space`, or the next blank would be lost.
std::string PlainText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool space = true;  // the output ends in a space (or is empty)
  auto put_space = [&] {
    if (!space) out.push_back(' ');
    space = true;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      // Must come before the tag branch: "!" is no element name, so a comment would otherwise be
      // kept as text. No space is put, so the words around a comment join; an unclosed comment
      // drops the rest.
      if (html.substr(i, 4) == "<!--") {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t end = html.find('>', i + 1);
      // A tag that is never closed swallows the rest of the text: "текст <b" leaves "текст".
      if (end == std::string_view::npos) end = html.size();
      std::string_view inner = html.substr(i + 1, end - i - 1);
      bool closing = !inner.empty() && inner[0] == '/';
      std::string_view name = TagName(closing ? inner.substr(1) : inner);
      if (name.empty() && !closing) {
        // A "<" that opens no tag ("a < b") is text.
        out.push_back('<');
        space = false;
        ++i;
        continue;
      }
      i = end == html.size() ? end : end + 1;
      // The contents are not markup, so the main loop must not see them: in "var secret = '</p>';"
      // the "</p" is passed over and the search goes on to "</script". Without an end tag
      // everything to the end is dropped.
      if (!closing && (IEquals(name, "script") || IEquals(name, "style"))) {
        // Skip to the element's end tag.
        std::string close = "</" + std::string(name);
        std::size_t j = i;
        while (j < html.size()) {
          std::size_t k = html.find("</", j);
          if (k == std::string_view::npos) {
            j = html.size();
            break;
          }
          if (IEquals(html.substr(k, close.size()), close)) {
            std::size_t gt = html.find('>', k);
            j = gt == std::string_view::npos ? html.size() : gt + 1;
            break;
          }
          j = k + 2;
        }
        i = j;
        put_space();
        continue;
      }
      // Opening and closing tags both separate, and put_space merges the two blanks of "</p><p>".
      // Inline tags add nothing, so "<b>жир</b>ный" stays one word.
      if (Breaking(name)) put_space();
      continue;
    }
    if (c == '&') {
      // When nothing is decoded, control falls through and the "&" is copied like any other
      // character.
      if (auto ref = Reference(html.substr(i + 1))) {
        char32_t cp = ref->first;
        i += 1 + ref->second;
        if (cp == U'\u00AD') continue;  // a soft hyphen joins
        if (platform::text::IsUnicodeSpace(cp)) {
          put_space();
        } else {
          // The decoded character goes straight to the output and is not scanned again, so
          // "&lt;b&gt;" becomes the text "<b>" and not a tag.
          platform::text::AppendUtf8(out, cp);
          space = false;
        }
        continue;
      }
    }
    auto u = platform::text::DecodeUtf8(html, i);
    if (!u.valid) {
      // Skips a single byte and tries again at the next, so a broken sequence does not take the
      // valid characters after it along.
      ++i;
      continue;
    }
    std::string_view bytes = html.substr(i, u.size);
    i += u.size;
    if (platform::text::IsUnicodeSpace(u.cp) || u.cp < 0x20) {
      put_space();
      continue;
    }
    out.append(bytes);
    space = false;
  }
  // put_space never writes two blanks in a row, so removing one is enough.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace quillmere::search
