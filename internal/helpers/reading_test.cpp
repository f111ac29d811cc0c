/*
 * Checks the reading-time helpers against fixed inputs: the plural form the minutes take, how a
 * text splits into words with and without markup, and how words become minutes.
 */
#include "internal/helpers/reading.hpp"

#include <gtest/gtest.h>

namespace quillmere::helpers {
namespace {

TEST(ReadingTime, RussianPluralForms) {
  // The last two digits matter before the last one: 21 and 101 take "минута", while 11 and 111
  // take "минут", just as 12 and 112 differ from 2 and 22.
  const std::pair<int, std::string> cases[] = {
      {1, "1 минута чтения"},    {2, "2 минуты чтения"},      {4, "4 минуты чтения"},
      {5, "5 минут чтения"},     {11, "11 минут чтения"},     {12, "12 минут чтения"},
      {14, "14 минут чтения"},   {21, "21 минута чтения"},    {22, "22 минуты чтения"},
      {25, "25 минут чтения"},   {101, "101 минута чтения"},  {111, "111 минут чтения"},
      {112, "112 минут чтения"}, {1000, "1000 минут чтения"},
  };
  for (const auto& [minutes, want] : cases) EXPECT_EQ(ReadingTime(minutes), want) << minutes;
}

TEST(ReadingTime, WordsAndMinutes) {
  const struct {
    std::string text;
    bool html;
    int words;
  } cases[] = {
      {"", false, 0},
      {"Один, два — три!", false, 3},
      {"C++ и Go 1.22", false, 5},  // C, и, Go, 1, 22
      {"ёжик-в-тумане", false, 3},
      {"<p class=\"x\">Слово <b>два</b></p>", true, 2},
      {"<p>Слово</p>", false, 3},  // not markup: p, Слово, p
  };
  for (const auto& c : cases) EXPECT_EQ(WordCount(c.text, c.html), c.words) << c.text;
  // Minutes go to the nearest whole number with a floor of 1: 299 / 200 = 1.495 gives 1, 300 / 200
  // = 1.5 gives 2, and 0 words still give 1.
  EXPECT_EQ(ReadingMinutes(0), 1);
  EXPECT_EQ(ReadingMinutes(299), 1);
  EXPECT_EQ(ReadingMinutes(300), 2);
  EXPECT_EQ(ReadingMinutes(1000), 5);
}

}  // namespace
}  // namespace quillmere::helpers
