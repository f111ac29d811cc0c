#include "internal/services/cache/answers.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace quillmere::cache {
namespace {

TEST(CacheValidators, OneTagPerGenerationAndYearOnly) {
  const auto year = std::to_string(1900 + [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_year;
  }());
  const std::string page7(CacheValidators(7, true).etag);
  EXPECT_EQ(CacheValidators(7, true).etag, page7);  // stable within a generation
  EXPECT_TRUE(page7.starts_with('"') && page7.ends_with("." + year + "\"")) << page7;
  const std::string doc7(CacheValidators(7, false).etag);
  EXPECT_NE(doc7, page7);  // documents print no year
  EXPECT_EQ(doc7, page7.substr(0, page7.size() - year.size() - 2) + "\"");
  // A later generation (a flush) has a tag of its own and a Last-Modified
  // no earlier than the one before.
  const platform::http::Validators v7 = CacheValidators(7, true);
  const std::time_t modified7 = v7.modified;
  const platform::http::Validators v8 = CacheValidators(8, true);
  EXPECT_NE(std::string(v8.etag), page7);
  EXPECT_GE(v8.modified, modified7);
  EXPECT_FALSE(v8.last_modified.empty());
  EXPECT_EQ(BodyTag("a"), BodyTag("a"));
  EXPECT_NE(BodyTag("a"), BodyTag("b"));
}

}  // namespace
}  // namespace quillmere::cache
