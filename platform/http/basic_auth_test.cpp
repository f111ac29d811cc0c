#include "platform/http/basic_auth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace platform::http::detail {
namespace {

using Users = std::map<std::string, std::string>;

TEST(ParseBasicAuthorization, AcceptanceRules) {
  struct Case {
    std::string_view header;
    bool ok;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"BASIC YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"bAsIc YWRtaW46c2VjcmV0", true, "admin", "secret"},
      // The sixth character is skipped whatever it is.
      {"BasicXYWRtaW46c2VjcmV0", true, "admin", "secret"},
      // The first colon splits: the password keeps the rest.
      {"Basic YTpiOmM=", true, "a", "b:c"},
      // Empty user name and password are still a pair.
      {"Basic Og==", true, "", ""},
      {"Basic ", false, "", ""},  // exactly six characters
      {"Basic", false, "", ""},
      {"", false, "", ""},
      {"Bearer YWRtaW46c2VjcmV0", false, "", ""},
      {"Basic  YWRtaW46c2VjcmV0", false, "", ""},  // a second blank is not Base64
      {"Basic %%%%", false, "", ""},
      {"Basic YWRtaW4=", false, "", ""},  // "admin": no colon
      {"Basi YWRtaW46c2VjcmV0", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<Credentials> got = ParseBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.user) << c.header;
      EXPECT_EQ(got->password, c.password) << c.header;
    }
  }
}

TEST(CredentialCheck, ExactUserAndPassword) {
  CredentialCheck check(Users{{"admin", "s3cret:with:colons"}});
  EXPECT_TRUE(check.Accepts("admin", "s3cret:with:colons"));
  EXPECT_FALSE(check.Accepts("Admin", "s3cret:with:colons"));
  EXPECT_FALSE(check.Accepts("admin", "s3cret:with:colon"));
  EXPECT_FALSE(check.Accepts("admin", "s3cret:with:colonsX"));
  EXPECT_FALSE(check.Accepts("admin", ""));
  EXPECT_FALSE(check.Accepts("", "s3cret:with:colons"));
  EXPECT_FALSE(check.Accepts("admi", "ns3cret:with:colons"));
}

TEST(CredentialCheck, EachUserHasOwnPassword) {
  CredentialCheck check(Users{{"a", "1"}, {"b", "2"}});
  EXPECT_TRUE(check.Accepts("a", "1"));
  EXPECT_TRUE(check.Accepts("b", "2"));
  EXPECT_FALSE(check.Accepts("a", "2"));
  EXPECT_FALSE(check.Accepts("b", "1"));
  EXPECT_FALSE(CredentialCheck(Users{}).Accepts("", ""));
}

TEST(OriginAuthority, HostAndPortOfOriginOrReferer) {
  EXPECT_EQ(OriginAuthority("https://blog.example"), "blog.example");
  EXPECT_EQ(OriginAuthority("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(OriginAuthority("http://127.0.0.1:8080/admin/tag?x=1"), "127.0.0.1:8080");
  EXPECT_EQ(OriginAuthority("http://user:pw@host:1/x"), "host:1");
  EXPECT_EQ(OriginAuthority("http://host#frag"), "host");
  EXPECT_EQ(OriginAuthority("null"), "");
  EXPECT_EQ(OriginAuthority("://host"), "");
  EXPECT_EQ(OriginAuthority(""), "");
}

TEST(SameOriginAllowed, Cases) {
  struct Case {
    std::string_view method, origin, referer, host;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "http://evil.example", "", "blog.example", true},
      {"HEAD", "http://evil.example", "", "blog.example", true},
      {"OPTIONS", "http://evil.example", "", "blog.example", true},
      {"POST", "", "", "blog.example", true},
      {"POST", "https://blog.example", "", "blog.example", true},
      {"POST", "https://BLOG.example", "", "blog.EXAMPLE", true},
      {"POST", "http://127.0.0.1:8080", "", "127.0.0.1:8080", true},
      {"POST", "http://evil.example", "", "blog.example", false},
      {"POST", "http://blog.example:81", "", "blog.example", false},
      {"POST", "http://blog.example.evil", "", "blog.example", false},
      {"POST", "null", "", "blog.example", false},
      {"POST", "garbage", "", "blog.example", false},
      // Without an Origin the Referer counts; with one, the Origin does.
      {"POST", "", "https://blog.example/admin/tag/add", "blog.example", true},
      {"POST", "", "https://evil.example/page", "blog.example", false},
      {"POST", "https://evil.example", "https://blog.example/admin", "blog.example", false},
      {"DELETE", "http://evil.example", "", "blog.example", false},
      {"PUT", "http://evil.example", "", "blog.example", false},
      {"PATCH", "http://evil.example", "", "blog.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOriginAllowed(c.method, c.origin, c.referer, c.host), c.allowed)
        << c.method << " " << c.origin << " " << c.referer << " " << c.host;
  }
}

}  // namespace
}  // namespace platform::http::detail
