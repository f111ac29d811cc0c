// Word counts and reading times, with ICU's Russian plural rules.

#include "internal/helpers/reading.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace quillmere::helpers {
namespace {

// ICU's rules for Russian, made once; nullptr when ICU has none (then the
// many-form is used).
const icu::PluralRules* Russian() {
  // A function-local static is initialised once even when threads race for it. A failure is kept
  // as well, so ICU is not asked again.
  static const std::unique_ptr<icu::PluralRules> rules = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> r(icu::PluralRules::forLocale(icu::Locale("ru"), status));
    if (U_FAILURE(status)) r.reset();
    return r;
  }();
  return rules.get();
}

}  // namespace

// Counts the starts of runs of letters and digits, so "don't" is two words. With `html` on, a tag
// is skipped and also ends the word before it: "a<br>b" counts 2.
int WordCount(std::string_view text, bool html) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  int words = 0;
  bool in_word = false, in_tag = false;
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances `i` past the whole character, which is why the loop header has no step. Malformed
    // bytes give a negative `c`, which the test below treats as a separator.
    U8_NEXT(s, i, n, c);
    if (html && c == '<') in_tag = true;
    if (in_tag) {
      in_word = false;
      if (c == '>') in_tag = false;
      continue;
    }
    const bool letter = c >= 0 && u_isalnum(c);
    if (letter && !in_word) ++words;
    in_word = letter;
  }
  return words;
}

int ReadingMinutes(int words) {
  // Adding half the rate rounds to the nearest minute: at a rate of 200, 299 words would give 1
  // and 300 would give 2.
  const int minutes = (words + kWordsPerMinute / 2) / kWordsPerMinute;
  return minutes < 1 ? 1 : minutes;
}

std::string ReadingTime(int minutes) {
  std::string form = "many";
  if (const icu::PluralRules* rules = Russian()) {
    form.clear();
    rules->select(static_cast<std::int32_t>(minutes)).toUTF8String(form);
  }
  // Russian picks the form by the number's ending: 1 and 21 are "one", 2 and 24 "few", 5 and 11
  // "many". Any other keyword falls to the last form.
  const char* word = form == "one" ? "минута" : form == "few" ? "минуты" : "минут";
  return std::to_string(minutes) + " " + word + " чтения";
}

}  // namespace quillmere::helpers
