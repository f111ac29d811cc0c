// The results page's parameters read from request targets.

#include "internal/services/search/page.hpp"

#include <gtest/gtest.h>

namespace quillmere::search {
namespace {

// A missing parameter is nullopt and an empty one is "", so "/search" and "/search?q=" expect
// different values of q.
struct ParamsCase {
  const char* target;
  std::optional<std::string> q;
  std::optional<std::string> page;
  bool bad;
};

TEST(ReadParams, FirstOfEachDecoded) {
  // A value that does not decode is expected present but empty, with bad set: "page=%FF" gives ""
  // and leaves q as "ok". Names match whole, so "qq" and "xq" are not q.
  const ParamsCase cases[] = {
      {"/search", std::nullopt, std::nullopt, false},
      {"/search?", std::nullopt, std::nullopt, false},
      {"/search?q=", "", std::nullopt, false},
      {"/search?q", "", std::nullopt, false},
      {"/search?q=a+b%2Bc", "a b+c", std::nullopt, false},
      {"/search?q=%D0%BA%D1%8D%D1%88&page=2", "кэш", "2", false},
      {"/search?page=3&q=x&q=y&page=4", "x", "3", false},
      {"/search?qq=1&xq=2&q=%22a%22", "\"a\"", std::nullopt, false},
      {"/search?q=%", "", std::nullopt, true},
      {"/search?q=%D0", "", std::nullopt, true},
      {"/search?q=ok&page=%FF", "ok", "", true},
      {"/search?&&q=x&", "x", std::nullopt, false},
  };
  for (const ParamsCase& c : cases) {
    // Puts the target into a failure's message, as all rows share one loop.
    SCOPED_TRACE(c.target);
    SearchParams p = ReadParams(c.target);
    EXPECT_EQ(p.q, c.q);
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.bad, c.bad);
  }
}

}  // namespace
}  // namespace quillmere::search
