// Words counted by Unicode's categories, and the Russian plural of minutes
// from ICU's rules.

#include "internal/helpers/reading.hpp"

#include <unicode/uchar.h>
#include <unicode/upluralrules.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace quillmere::helpers {
namespace {

bool IsWordChar(UChar32 c) {
  if (c < 0) return false;
  const std::int32_t mask = U_GC_L_MASK | U_GC_N_MASK;
  return (U_MASK(u_charType(c)) & mask) != 0;
}

// Counts the words of text[from, to), continuing a word that was open.
std::size_t CountRun(std::string_view text, std::size_t from, std::size_t to, bool& in_word) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(from);
  const auto n = static_cast<std::int32_t>(to);
  std::size_t words = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (IsWordChar(c)) {
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return words;
}

// The rules are read once and then only used to select, which ICU allows
// from every thread at once.
const UPluralRules* RussianRules() {
  static const UPluralRules* rules = [] {
    UErrorCode status = U_ZERO_ERROR;
    UPluralRules* r = uplrules_open("ru", &status);
    return U_SUCCESS(status) ? r : nullptr;
  }();
  return rules;
}

}  // namespace

std::size_t CountWords(std::string_view text) {
  bool in_word = false;
  return CountRun(text, 0, text.size(), in_word);
}

std::size_t CountHTMLWords(std::string_view html) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t next = html.find_first_of("<&", i);
    if (next == std::string_view::npos) next = html.size();
    words += CountRun(html, i, next, in_word);
    if (next == html.size()) break;
    in_word = false;
    if (html[next] == '&') {
      // A reference is '&', letters, digits or '#', and ';'; any other
      // '&' is punctuation.
      std::size_t end = next + 1;
      while (end < html.size() && end - next <= 32 &&
             (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '#')) {
        ++end;
      }
      i = end < html.size() && html[end] == ';' && end > next + 1 ? end + 1 : next + 1;
    } else if (html.substr(next, 4) == "<!--") {
      std::size_t end = html.find("-->", next + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
    } else {
      std::size_t end = html.find('>', next);
      i = end == std::string_view::npos ? html.size() : end + 1;
    }
  }
  return words;
}

long long ReadingMinutes(std::size_t words) {
  if (words == 0) return 1;
  return static_cast<long long>((words + kWordsPerMinute - 1) / kWordsPerMinute);
}

std::string ReadingTime(long long minutes) {
  std::string_view noun = "минут";
  if (const UPluralRules* rules = RussianRules()) {
    UChar keyword[16];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t len = uplrules_select(rules, static_cast<double>(minutes), keyword, 16, &status);
    if (U_SUCCESS(status)) {
      std::u16string_view k(reinterpret_cast<const char16_t*>(keyword), len);
      if (k == u"one") {
        noun = "минута";
      } else if (k == u"few") {
        noun = "минуты";
      }
    }
  }
  std::string out = std::to_string(minutes);
  out += ' ';
  out += noun;
  out += " чтения";
  return out;
}

}  // namespace quillmere::helpers
