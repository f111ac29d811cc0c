/*
 * Pins the accepted and refused forms of the site setting, the escaping of slugs in links and the
 * conversion of stored times. The tests call the functions directly with literal input and need no
 * set-up or shared state.
 */
#include "internal/site/site.hpp"

#include <gtest/gtest.h>

namespace quillmere::site {
namespace {

TEST(SiteTest, SiteURLComesFromTheSettingOrTheDomain) {
  struct Case {
    std::string setting;
    std::string want;  // empty: an error
  };
  // The ports sit on both sides of each bound, and the longest one overflows the parsed number
  // instead of merely exceeding 65535.
  for (const Case& c :
       {Case{"", "https://kvernolist.ru"}, Case{"  ", "https://kvernolist.ru"},
        Case{"https://blog.example.org/", "https://blog.example.org"},
        Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        Case{"https://example.org/blog//", "https://example.org/blog"}, Case{"example.org", ""},
        Case{"ftp://example.org", ""}, Case{"https://example.org/?a=1", ""},
        Case{"https://u@example.org", ""}, Case{"https://example.org/#top", ""},
        Case{"mailto:me@example.org", ""},
        // The port: 1 to 65535, written as digits.
        Case{"https://example.org:1", "https://example.org:1"},
        Case{"https://example.org:65535/", "https://example.org:65535"},
        Case{"https://example.org:0", ""}, Case{"https://example.org:00", ""},
        Case{"https://example.org:65536", ""}, Case{"https://example.org:99999", ""},
        Case{"https://example.org:123456789012345678901", ""}, Case{"https://example.org:", ""}}) {
    auto got = ParseSiteURL(c.setting);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.setting;
      // Only the start of the message is compared, leaving the reason free to change. The message
      // quotes the trimmed setting, so a refused case must have no surrounding spaces.
      EXPECT_TRUE(got.error().Text().starts_with("SITE_URL \"" + c.setting + "\": "))
          << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.setting << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SiteTest, SlugsArePercentEncodedInAddresses) {
  EXPECT_EQ(ArticleURL("https://s.ru", "go-context"), "https://s.ru/article/go-context");
  // "+" may stand in a path segment and stays, while the slash inside the slug becomes %2F. Each
  // Cyrillic letter is two UTF-8 bytes and gives two escapes.
  EXPECT_EQ(TagURL("https://s.ru", "c++ и/я?#"), "https://s.ru/tag/c++%20%D0%B8%2F%D1%8F%3F%23");
}

TEST(SiteTest, Rfc3339FromTheStoredTime) {
  EXPECT_EQ(*Rfc3339("2021-03-05 14:30:00"), "2021-03-05T14:30:00Z");
  EXPECT_EQ(*Rfc3339("2024-02-29 07:05:09"), "2024-02-29T07:05:09Z");
  // A date with month and day zero must be an error, not formatted text.
  EXPECT_FALSE(Rfc3339("0000-00-00 00:00:00"));
}

}  // namespace
}  // namespace quillmere::site
