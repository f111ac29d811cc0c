#include "internal/helpers/reading.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::helpers {
namespace {

TEST(ReadingTime, RussianPluralForms) {
  struct Case {
    long long minutes;
    const char* want;
  };
  const Case cases[] = {
      {1, "1 минута чтения"},  {2, "2 минуты чтения"},     {4, "4 минуты чтения"},
      {5, "5 минут чтения"},   {11, "11 минут чтения"},    {12, "12 минут чтения"},
      {14, "14 минут чтения"}, {21, "21 минута чтения"},   {22, "22 минуты чтения"},
      {25, "25 минут чтения"}, {101, "101 минута чтения"}, {111, "111 минут чтения"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadingTime(c.minutes), c.want) << c.minutes;
  }
}

TEST(ReadingTime, MinutesRoundUpAndNeverZero) {
  EXPECT_EQ(ReadingMinutes(0), 1);
  EXPECT_EQ(ReadingMinutes(1), 1);
  EXPECT_EQ(ReadingMinutes(kWordsPerMinute), 1);
  EXPECT_EQ(ReadingMinutes(kWordsPerMinute + 1), 2);
  EXPECT_EQ(ReadingMinutes(20 * kWordsPerMinute + 1), 21);
}

TEST(CountWords, RunsOfLettersAndDigits) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"слово", 1},
      {"Ёжик в тумане, 1975 год.", 5},
      {"из-за", 2},
      {"C++ и Go", 3},
      {"a\xff"
       "b",
       2},  // invalid UTF-8 separates
      {"日本語 text", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountWords(c.text), c.want) << c.text;
  }
}

TEST(CountWords, HTMLTagsCommentsAndReferencesSeparate) {
  struct Case {
    const char* html;
    std::size_t want;
  };
  const Case cases[] = {
      {"<p>Два слова</p>", 2},
      {"<p>раз</p><p>два</p>", 2},
      {"<a href=\"/article/very-long-address\" title=\"много слов тут\">ссылка</a>", 1},
      {"<!-- три слова тут -->текст", 1},
      {"один&nbsp;два &amp; три", 3},
      {"R&D", 2},
      {"<p>незакрытый <b", 1},
      {"<p>обрыв &", 1},
      {"<em>под</em>черк", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountHTMLWords(c.html), c.want) << c.html;
  }
}

}  // namespace
}  // namespace quillmere::helpers
