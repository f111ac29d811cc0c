#include "platform/http/basic_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
  // The password holds colons of its own, which must be compared like any other character.
  CredentialCheck check(Users{{"admin", "s3cret:with:colons"}});
  EXPECT_TRUE(check.Accepts("admin", "s3cret:with:colons"));
  EXPECT_FALSE(check.Accepts("Admin", "s3cret:with:colons"));
  // One character short, then one too many on the next line: neither a prefix nor an extension of
  // the password is accepted.
  EXPECT_FALSE(check.Accepts("admin", "s3cret:with:colon"));
  EXPECT_FALSE(check.Accepts("admin", "s3cret:with:colonsX"));
  EXPECT_FALSE(check.Accepts("admin", ""));
  EXPECT_FALSE(check.Accepts("", "s3cret:with:colons"));
  // Moves one letter from the name to the password. Joined together the two texts equal the stored
  // pair, so this fails only because name and password are hashed and compared separately.
  EXPECT_FALSE(check.Accepts("admi", "ns3cret:with:colons"));
}

TEST(CredentialCheck, EachUserHasOwnPassword) {
  CredentialCheck check(Users{{"a", "1"}, {"b", "2"}});
  EXPECT_TRUE(check.Accepts("a", "1"));
  EXPECT_TRUE(check.Accepts("b", "2"));
  // The name matches the first entry and the password the second. Accepts joins the two results
  // within an entry, so neither entry matches; collecting names and passwords separately over the
  // table would let this pass.
  EXPECT_FALSE(check.Accepts("a", "2"));
  EXPECT_FALSE(check.Accepts("b", "1"));
  // With no users the comparison loop never runs and the result stays false, even for an empty
  // pair.
  EXPECT_FALSE(CredentialCheck(Users{}).Accepts("", ""));
}

TEST(ParseOrigin, OnlyWhatBrowsersSend) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view scheme, host;
    unsigned port;
  };
  const Case cases[] = {
      {"https://blog.example", true, "https", "blog.example", 443},
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080},
      {"http://[::1]:81", true, "http", "[::1]", 81},
      {"http://blog.example:80", true, "http", "blog.example", 80},
      {"http://evil@blog.example", false, "", "", 0},  // user information
      {"javascript://blog.example", false, "", "", 0},
      {"ftp://blog.example", false, "", "", 0},
      {"HTTP://blog.example", false, "", "", 0},   // browsers write it lower-case
      {"http://blog.example/", false, "", "", 0},  // a path
      {"http://blog.example/admin", false, "", "", 0},
      {"http://a.example, http://b.example", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"null", false, "", "", 0},
      {"blog.example", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    std::optional<Origin> o = ParseOrigin(c.text);
    ASSERT_EQ(o.has_value(), c.ok) << c.text;
    // Refused rows have nothing more to compare; their scheme, host and port columns are only
    // fillers.
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.text;
    EXPECT_EQ(o->host, c.host) << c.text;
    EXPECT_EQ(o->port, c.port) << c.text;
  }
  // A Referer's path, query and fragment do not count; user information does.
  EXPECT_EQ(ParseRefererOrigin("http://127.0.0.1:8080/admin/tag?x=1#y")->port, 8080u);
  // The query follows the host directly, so the cut must not depend on a "/" being there.
  EXPECT_EQ(ParseRefererOrigin("https://blog.example?x")->host, "blog.example");
  EXPECT_FALSE(ParseRefererOrigin("http://user:pw@host:1/x"));
  // A relative address has no "://" and so names no origin.
  EXPECT_FALSE(ParseRefererOrigin("/admin/tag"));
}

TEST(SameOriginAllowed, SchemeHostAndPortExactly) {
  struct Case {
    std::string_view method, origin;
    std::size_t origin_lines;
    std::string_view referer, host, scheme;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "http://evil.example", 1, "", "blog.example", "http", true},
      {"HEAD", "http://evil.example", 1, "", "blog.example", "http", true},
      {"OPTIONS", "http://evil.example", 1, "", "blog.example", "http", true},
      {"POST", "", 0, "", "blog.example", "http", true},  // neither header
      {"POST", "http://blog.example", 1, "", "blog.example", "http", true},
      {"POST", "http://BLOG.example", 1, "", "blog.EXAMPLE", "http", true},
      {"POST", "http://blog.example:80", 1, "", "blog.example", "http", true},
      {"POST", "http://blog.example", 1, "", "blog.example:80", "http", true},
      {"POST", "http://127.0.0.1:8080", 1, "", "127.0.0.1:8080", "http", true},
      {"POST", "https://blog.example", 1, "", "blog.example", "https", true},
      {"POST", "https://blog.example", 1, "", "blog.example:443", "https", true},
      // What no browser sends for the site itself.
      {"POST", "http://evil@blog.example", 1, "", "blog.example", "http", false},
      {"POST", "javascript://blog.example", 1, "", "blog.example", "http", false},
      {"POST", "https://blog.example", 1, "", "blog.example", "http", false},  // https for http
      {"POST", "http://blog.example", 1, "", "blog.example", "https", false},  // and back
      {"POST", "http://blog.example", 2, "", "blog.example", "http", false},   // two lines
      {"POST", "http://blog.example:8080", 1, "", "blog.example", "http", false},
      {"POST", "http://blog.example", 1, "", "blog.example:8080", "http", false},
      {"POST", "http://evil.example", 1, "", "blog.example", "http", false},
      {"POST", "http://blog.example.evil", 1, "", "blog.example", "http", false},
      {"POST", "null", 1, "", "blog.example", "http", false},
      {"POST", "", 1, "", "blog.example", "http", false},  // an empty Origin line
      {"POST", "garbage", 1, "", "blog.example", "http", false},
      {"POST", "http://blog.example", 1, "", "", "http", false},  // no Host to compare
      {"POST", "http://blog.example", 1, "", "user@blog.example", "http", false},
      // Without an Origin the Referer counts; with one, the Origin does.
      {"POST", "", 0, "http://blog.example/admin/tag/add", "blog.example", "http", true},
      {"POST", "", 0, "https://blog.example/admin/tag/add", "blog.example", "http", false},
      {"POST", "", 0, "http://evil@blog.example/admin", "blog.example", "http", false},
      {"POST", "", 0, "https://evil.example/page", "blog.example", "http", false},
      {"POST", "https://evil.example", 1, "http://blog.example/admin", "blog.example", "http",
       false},
      {"DELETE", "http://evil.example", 1, "", "blog.example", "http", false},
      {"PUT", "http://evil.example", 1, "", "blog.example", "http", false},
      {"PATCH", "http://evil.example", 1, "", "blog.example", "http", false},
  };
  for (const Case& c : cases) {
    // The braces fill OriginCheck by position. Most of its fields are string views, so reordering
    // them there would still compile and silently swap the inputs here.
    EXPECT_EQ(SameOriginAllowed({c.method, c.origin, c.origin_lines, c.referer, c.host, c.scheme}),
              c.allowed)
        << c.method << " " << c.origin << " x" << c.origin_lines << " " << c.referer << " "
        << c.host << " " << c.scheme;
  }
}

TEST(TrustedProxies, AddressesOnly) {
  // The uneven blanks check that each item is trimmed, not only the ends of the list.
  std::optional<TrustedProxies> p = TrustedProxies::Parse(" 127.0.0.1, ::1 ,10.0.0.7");
  ASSERT_TRUE(p);
  for (std::string_view a : {"127.0.0.1", "::1", "10.0.0.7", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(p->Trusts(a)) << a;
  }
  for (std::string_view a : {"127.0.0.2", "", "10.0.0.70", "localhost", "127.0.0.1 "}) {
    EXPECT_FALSE(p->Trusts(a)) << a;
  }
  // An empty list parses successfully to no proxies, which differs from the failure that the bad
  // lists below give.
  EXPECT_TRUE(TrustedProxies::Parse(""));
  EXPECT_FALSE(TrustedProxies::Parse("")->Trusts("127.0.0.1"));
  // Covers a host name, an empty last item, a range, an address with too few parts, and a bad item
  // before a good one. None may yield a partial list.
  for (std::string_view bad : {"localhost", "127.0.0.1,", "127.0.0.0/8", "1.2.3", "a, 127.0.0.1"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
  }
}

TEST(FailureThrottle, TenRefusalsWithinTheWindowLockTheAddressUntilItEnds) {
  using namespace std::chrono_literals;
  FailureThrottle throttle({.max_failures = 10, .window = 600s, .max_clients = 3});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  const std::string_view a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3";
  for (int i = 0; i < 9; ++i) throttle.Failed(a, t0 + std::chrono::seconds(i));
  EXPECT_EQ(throttle.Wait(a, t0 + 9s), 0ms);  // nine: still free
  throttle.Failed(a, t0 + 9s);
  EXPECT_EQ(throttle.Wait(a, t0 + 9s), 591s);   // the window counts from the first
  EXPECT_EQ(throttle.Admit(a, t0 + 9s), 591s);  // an attempt too
  EXPECT_EQ(throttle.Wait(b, t0 + 9s), 0ms);    // others are not touched
  EXPECT_EQ(throttle.Wait(a, t0 + 599s), 1s);
  EXPECT_EQ(throttle.Wait(a, t0 + 600s), 0ms);  // the window is over: free again
  throttle.Failed(a, t0 + 600s);                // and counting afresh
  EXPECT_EQ(throttle.Wait(a, t0 + 600s), 0ms);

  // Refusals spread wider than the window never lock.
  for (int i = 0; i < 30; ++i) throttle.Failed(c, t0 + std::chrono::seconds(100 * i));
  EXPECT_EQ(throttle.Wait(c, t0 + 3000s), 0ms);
}

TEST(FailureThrottle, AClientIsItsAddressNotItsSpelling) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"9.9.9.9", "::ffff:9.9.9.9", true},
      {"9.9.9.9", "0::ffff:9.9.9.9", true},
      {"9.9.9.9", "::FFFF:9.9.9.9", true},
      {"9.9.9.9", "0:0:0:0:0:ffff:909:909", true},
      {"9.9.9.9", "::ffff:0909:0909", true},
      {"9.9.9.9", "9.9.9.10", false},
      {"9.9.9.9", "::9.9.9.9", false},            // IPv4-compatible: an IPv6 address
      {"2001:db8::1", "2001:db8::ffff:1", true},  // one /64
      {"2001:db8::1", "2001:DB8:0:0:1::", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},  // the next /64
      {"2001:db8::1", "::ffff:32.1.13.184", false},
      {"not an address", "also not one", true},  // one shared client
      {"not an address", "9.9.9.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientKeyOf(c.a) == ClientKeyOf(c.b), c.same) << c.a << " / " << c.b;
  }

  // Ten refusals in seven spellings lock every spelling.
  using namespace std::chrono_literals;
  FailureThrottle throttle({.max_failures = 10, .window = 600s});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  const std::string_view spellings[] = {
      "9.9.9.9",          "::ffff:9.9.9.9",         "0::ffff:9.9.9.9",  "::FFFF:9.9.9.9",
      "::ffff:0909:0909", "0:0:0:0:0:ffff:909:909", "0:0::ffff:9.9.9.9"};
  for (int i = 0; i < 10; ++i) {
    throttle.Failed(spellings[i % 7], t0);
  }
  for (std::string_view s : spellings) EXPECT_GT(throttle.Wait(s, t0), 0ms) << s;
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(FailureThrottle, GuessesAreBoundedInTotalButNotForWhoSignedIn) {
  using namespace std::chrono_literals;
  // Five refusals a minute in all: one each 12 s.
  FailureThrottle throttle(
      {.max_failures = 10, .window = 60s, .max_total_failures = 5, .trusted_for = 3600s});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  const std::string_view admin = "192.0.2.7";
  ASSERT_EQ(throttle.Admit(admin, t0), 0ms);
  throttle.Succeeded(admin, t0);  // its token goes back, and it is trusted
  auto stranger = [](int i) {
    return "127.10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.Admit(stranger(i), t0), 0ms) << i;
    throttle.Failed(stranger(i), t0);
  }
  // The total is spent: a new address's attempt waits for the next token
  // without being looked at; its request without credentials is not held.
  EXPECT_EQ(throttle.Admit(stranger(100), t0), 12001ms);
  EXPECT_FALSE(throttle.WouldAdmit(stranger(100), t0));
  EXPECT_EQ(throttle.Wait(stranger(100), t0), 0ms);
  // Where the administrator signed in, attempts go on being looked at.
  EXPECT_EQ(throttle.Admit(admin, t0 + 1s), 0ms);
  EXPECT_TRUE(throttle.WouldAdmit(admin, t0 + 1s));
  throttle.Succeeded(admin, t0 + 1s);
  // Its own refusals still count against it alone.
  for (int i = 0; i < 10; ++i) throttle.Failed(admin, t0 + 2s);
  EXPECT_GT(throttle.Admit(admin, t0 + 2s), 0ms);
  // One token a 12 s comes back, and goes to one attempt.
  EXPECT_EQ(throttle.Admit(stranger(101), t0 + 12s), 0ms);
  throttle.Failed(stranger(101), t0 + 12s);
  EXPECT_GT(throttle.Admit(stranger(102), t0 + 12s), 0ms);
  // A correct password from a new address gives its token back.
  EXPECT_EQ(throttle.Admit("192.0.2.8", t0 + 24s), 0ms);
  throttle.Succeeded("192.0.2.8", t0 + 24s);
  EXPECT_EQ(throttle.Admit(stranger(103), t0 + 24s), 0ms);
  // Trust lasts as long as it was given for: an hour after the last
  // sign-in the total holds the administrator's address like any other.
  const auto later = t0 + 1s + 3601s;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.Admit(stranger(300 + i), later), 0ms) << i;
    throttle.Failed(stranger(300 + i), later);
  }
  EXPECT_GT(throttle.Admit(admin, later), 0ms) << "the trust outlived its time";
}

TEST(FailureThrottle, TheTablesAreBoundedAndAFloodLocksNobodyElse) {
  using namespace std::chrono_literals;
  FailureThrottle throttle({.max_failures = 3,
                            .window = 60s,
                            .max_clients = 2,
                            .max_total_failures = 1000,
                            .max_trusted = 2});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  throttle.Failed("10.0.0.1", t0);
  throttle.Failed("10.0.0.2", t0 + 1s);
  for (int i = 3; i < 50; ++i) throttle.Failed("10.0.0." + std::to_string(i), t0 + 2s);
  // The table stays at its bound, and a flood of new addresses leaves an
  // address that never failed free.
  EXPECT_EQ(throttle.size(), 2u);
  EXPECT_EQ(throttle.Wait("10.0.1.1", t0 + 2s), 0ms);
  EXPECT_EQ(throttle.Admit("10.0.1.1", t0 + 2s), 0ms);
  // The newest count is its own.
  throttle.Failed("10.0.0.49", t0 + 2s);
  throttle.Failed("10.0.0.49", t0 + 2s);
  EXPECT_GT(throttle.Wait("10.0.0.49", t0 + 2s), 0ms);
  // Expired entries make room first.
  throttle.Failed("10.0.0.60", t0 + 70s);
  EXPECT_EQ(throttle.size(), 1u);
  // The trusted table keeps the latest signed-in ones.
  FailureThrottle tight({.window = 60s, .max_total_failures = 1, .max_trusted = 2});
  for (int i = 1; i <= 3; ++i)
    tight.Succeeded("192.0.2." + std::to_string(i), t0 + std::chrono::seconds(i));
  ASSERT_EQ(tight.Admit("10.9.9.9", t0 + 4s), 0ms);
  tight.Failed("10.9.9.9", t0 + 4s);
  EXPECT_GT(tight.Admit("192.0.2.1", t0 + 4s), 0ms);  // made room
  EXPECT_EQ(tight.Admit("192.0.2.2", t0 + 4s), 0ms);  // kept
  EXPECT_EQ(tight.Admit("192.0.2.3", t0 + 4s), 0ms);
}

}  // namespace
}  // namespace platform::http::detail
