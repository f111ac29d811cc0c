#include "internal/services/cache/answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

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

// An answer made in the second its generation was first answered from may
// share its date with the answer it replaces: weak. One made in a later
// second of the same generation: firm. One of an older generation (a request
// that read the generation just before a flush): weak.
TEST(MomentOf, WeakInTheFirstSecondOfAGenerationFirmAfter) {
  const Moment first = MomentOf(1000);
  EXPECT_TRUE(first.weak);
  EXPECT_GT(first.now, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Moment later = MomentOf(1000);
  while (later.now == first.now && std::chrono::steady_clock::now() < deadline) {
    later = MomentOf(1000);
  }
  ASSERT_GT(later.now, first.now);
  EXPECT_FALSE(later.weak);
  EXPECT_TRUE(MomentOf(999).weak);
  // A newer generation starts weak again.
  EXPECT_TRUE(MomentOf(1001).weak);
}

}  // namespace
}  // namespace quillmere::cache
