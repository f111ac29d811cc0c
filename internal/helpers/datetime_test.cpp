/*
 * Runs the date parser and both printers over a table of accepted and rejected texts, then checks
 * the exact UTC second and the month names separately. The table is repeated under several TZ
 * settings, which are process-wide, and the variable is removed when the loops are done.
 */
#include "internal/helpers/datetime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace quillmere::helpers {
namespace {

using ::testing::HasSubstr;

// One row of the table. An accepted text fills reader and form and leaves why empty; a rejected
// one fills only why.
struct DateCase {
  std::string text;
  std::string reader;  // empty: the text is rejected
  std::string form;
  std::string why;  // for a rejected text: what the error must say
};

// Every accepted text gives its reader and form dates; every rejected one an
// error that quotes the text and says what was wrong. The table runs in two
// server time zones: the printed day never moves.
TEST(DateTime, ParseAndFormatTable) {
  // The accepted rows reach all twelve month names, leap days, a one-digit hour, a double space
  // and both decimal marks. In the rejected rows the first failing check decides the message:
  // "0000-00-00" is reported for its month although its day is zero too, and "2021-3-5" stops at
  // the month because "3-" is not two digits.
  const std::vector<DateCase> cases = {
      {"2021-03-05 10:00:00", "5 марта 2021", "2021-03-05", ""},
      {"2021-12-31 23:59:59", "31 декабря 2021", "2021-12-31", ""},
      {"2020-02-29 00:00:00", "29 февраля 2020", "2020-02-29", ""},
      {"2000-02-29 12:00:00", "29 февраля 2000", "2000-02-29", ""},
      {"2019-05-01 00:30:00", "1 мая 2019", "2019-05-01", ""},
      {"2021-10-09 9:05:00", "9 октября 2021", "2021-10-09", ""},
      {"2021-03-05 10:00:00.250", "5 марта 2021", "2021-03-05", ""},
      {"2021-03-05 10:00:00,5", "5 марта 2021", "2021-03-05", ""},
      {"2021-03-05  10:00:00", "5 марта 2021", "2021-03-05", ""},
      {"2022-09-14 08:05:00", "14 сентября 2022", "2022-09-14", ""},
      {"0001-01-01 00:00:00", "1 января 0001", "0001-01-01", ""},
      {"2021-04-30 01:02:03", "30 апреля 2021", "2021-04-30", ""},
      {"2021-06-15 01:02:03", "15 июня 2021", "2021-06-15", ""},
      {"2021-07-15 01:02:03", "15 июля 2021", "2021-07-15", ""},
      {"2021-08-15 01:02:03", "15 августа 2021", "2021-08-15", ""},
      {"2021-11-15 01:02:03", "15 ноября 2021", "2021-11-15", ""},
      {"2021-01-15 01:02:03", "15 января 2021", "2021-01-15", ""},
      {"2021-02-29 10:00:00", "", "", "day out of range"},
      {"1900-02-29 10:00:00", "", "", "day out of range"},
      {"2021-04-31 10:00:00", "", "", "day out of range"},
      {"2021-02-30 10:00:00", "", "", "day out of range"},
      {"2021-03-00 10:00:00", "", "", "day out of range"},
      {"0000-00-00 00:00:00", "", "", "month out of range"},
      {"2021-13-01 10:00:00", "", "", "month out of range"},
      {"2021-3-5 10:00:00", "", "", "two-digit month"},
      {"2021-03-5 10:00:00", "", "", "two-digit day"},
      {"21-03-05 10:00:00", "", "", "four-digit year"},
      {"2021-03-05", "", "", "space after the date"},
      {"2021-03-05T10:00:00", "", "", "space after the date"},
      {"2021-03-05 10:00:00 +03:00", "", "", "extra text after the seconds: \" +03:00\""},
      {"2021-03-05 10:00:00 ", "", "", "extra text after the seconds"},
      {"2021-03-05 10:00:00Z", "", "", "extra text after the seconds"},
      {"2021-03-05 24:00:00", "", "", "hour out of range"},
      {"2021-03-05 10:60:00", "", "", "minute out of range"},
      {"2021-03-05 10:00:60", "", "", "second out of range"},
      {"2021-03-05 100:00:00", "", "", "\":\" after the hour"},
      {"2021-03-05 10:0:00", "", "", "two-digit minutes"},
      {"2021-03-05 10:00:0", "", "", "two-digit seconds"},
      {"2021-03-05 10:00:00.", "", "", "digits after the decimal mark"},
      {"2021-03-05\t10:00:00", "", "", "space after the date"},
      {" 2021-03-05 10:00:00", "", "", "four-digit year"},
      {"2021-03-05 :00:00", "", "", "expected an hour"},
      {"", "", "", "empty text"},
  };
  // The zones lie on both sides of UTC. A printer using local time would move 00:30 to the
  // previous day in Los Angeles and 23:59:59 to the next day in Vladivostok.
  for (const char* zone : {"UTC", "Asia/Vladivostok", "America/Los_Angeles"}) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ; setting the variable alone need not take effect.
    tzset();
    for (const DateCase& c : cases) {
      // Names the text and zone in any failure, since all rows share the same assertions.
      SCOPED_TRACE(c.text + " in " + zone);
      auto t = ParseDateTime(c.text);
      if (c.reader.empty()) {
        // Must stop here on a wrongly accepted text, because the next lines read the error.
        ASSERT_FALSE(t);
        // No row contains a quote or backslash, so the text appears in the error unchanged, even
        // the one with a tab.
        EXPECT_THAT(t.error().Text(), HasSubstr("parsing time \"" + c.text + "\": "));
        EXPECT_THAT(t.error().Text(), HasSubstr(c.why));
      } else {
        ASSERT_TRUE(t) << t.error().Text();
        EXPECT_EQ(FormatDateStr(*t), c.reader);
        EXPECT_EQ(FormatDateForm(*t), c.form);
      }
    }
  }
  // Leaves no zone from the loop behind for tests that run later in the same process.
  unsetenv("TZ");
  tzset();
}

TEST(DateTime, ParsedValueIsUtc) {
  auto t = ParseDateTime("1970-01-02 03:04:05.999");
  ASSERT_TRUE(t);
  // One full day plus 3 h 4 min 5 s is 97445 seconds. The .999 is cut off, not rounded up to
  // second 6.
  EXPECT_EQ(t->time_since_epoch().count(), 86400 + 3 * 3600 + 4 * 60 + 5);
}

TEST(DateTime, MonthNamesByTwoDigitKey) {
  // Besides the twelve names, this lists keys that must find nothing: the lookup neither pads "1",
  // trims " 1" nor accepts "011".
  const std::vector<std::pair<std::string, std::string>> names = {
      {"01", "января"}, {"02", "февраля"}, {"03", "марта"},   {"04", "апреля"},   {"05", "мая"},
      {"06", "июня"},   {"07", "июля"},    {"08", "августа"}, {"09", "сентября"}, {"10", "октября"},
      {"11", "ноября"}, {"12", "декабря"}, {"1", ""},         {"13", ""},         {"00", ""},
      {"", ""},         {"011", ""},       {" 1", ""},
  };
  for (const auto& [key, name] : names) EXPECT_EQ(getMonthStr(key), name) << key;
}

}  // namespace
}  // namespace quillmere::helpers
