#include "internal/services/cache/answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace quillmere::cache {
namespace {

TEST(ShownYear, TheLocalYear) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int year = ShownYear();
  // Unless the year turned between the two readings.
  EXPECT_TRUE(year == tm.tm_year + 1900 || year == tm.tm_year + 1901) << year;
}

// Each key's bytes keep the date they were first given; new bytes are dated
// now, weakly when the key's earlier bytes carried that very second (or
// could have, once their own weak date moved on).
TEST(DateOf, UnchangedBytesKeepTheirDateNewOnesAreWeakInTheSameSecond) {
  // In the second the process began, every key's first date is weak (the
  // process before may have dated other bytes then): past it, a first date
  // is firm.
  bool firm = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; !firm && std::chrono::steady_clock::now() < deadline; ++i) {
    firm = !DateOf("dates-test-first-" + std::to_string(i), "\"one\"").weak_date;
    if (!firm) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(firm);
  const std::time_t before = std::time(nullptr);
  const auto first = DateOf("dates-test-a", "\"one\"");
  EXPECT_GE(first.modified, before);
  EXPECT_FALSE(first.weak_date);  // nothing was dated for the key before
  // The same bytes again, later: the same date.
  const auto again = DateOf("dates-test-a", "\"one\"");
  EXPECT_EQ(again.modified, first.modified);
  EXPECT_FALSE(again.weak_date);
  // Other bytes within the second the earlier ones were dated in (or the
  // next one, when they are close): a weak date; or a later firm one.
  const auto changed = DateOf("dates-test-a", "\"two\"");
  EXPECT_GE(changed.modified, first.modified);
  EXPECT_EQ(changed.weak_date, changed.modified == first.modified);
  // A third change in the second of a weak date, or the one after it, is
  // weak as well: the second after a weak date may have been sent.
  const auto third = DateOf("dates-test-a", "\"three\"");
  if (changed.weak_date) {
    EXPECT_TRUE(third.weak_date);
  }
  // Going back to bytes dated before keeps nothing of theirs: only the last
  // bytes of a key are remembered.
  const auto back = DateOf("dates-test-a", "\"one\"");
  EXPECT_GE(back.modified, third.modified);
  // Another key has dates of its own.
  EXPECT_FALSE(DateOf("dates-test-b", "\"two\"").weak_date);
}

}  // namespace
}  // namespace quillmere::cache
