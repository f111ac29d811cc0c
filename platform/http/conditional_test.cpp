#include "platform/http/detail/conditional.hpp"

#include <gtest/gtest.h>

namespace platform::http::detail {
namespace {

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT junk"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

TEST(EtagListMatches, WeakComparisonOverAList) {
  struct {
    const char* list;
    const char* etag;
    bool matches;
  } cases[] = {
      {"\"a1\"", "\"a1\"", true},
      {"W/\"a1\"", "\"a1\"", true},  // weak comparison: W/ aside
      {"\"a1\"", "W/\"a1\"", true},
      {"\"a1\"", "\"a2\"", false},
      {"\"x\", \"a1\"", "\"a1\"", true},     // a list
      {"\"x\",W/\"a1\" ,", "\"a1\"", true},  // no blanks, a trailing comma
      {" , ,\"a1\"", "\"a1\"", true},        // empty elements
      {"\"a,1\"", "\"a,1\"", true},          // a comma inside the tag
      {"\"a,1\"", "\"a\"", false},
      {"*", "\"a1\"", true},
      {" * ", "", true},  // "*": any current representation
      {"\"a1\"", "", false},
      {"a1", "\"a1\"", false},                  // not quoted
      {"\"x\" junk, \"a1\"", "\"a1\"", false},  // broken before the match
      {"\"a1", "\"a1\"", false},                // unterminated
      {"w/\"a1\"", "\"a1\"", false},            // the weak mark is case-sensitive
      {"\"A1\"", "\"a1\"", false},              // so are the tags
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EtagListMatches(c.list, c.etag), c.matches) << c.list << " vs " << c.etag;
  }
}

}  // namespace
}  // namespace platform::http::detail
