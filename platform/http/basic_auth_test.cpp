/*
 * Exercises the parsing, comparison and throttling parts directly, without a server or a request
 * context. The header rules are tables of cases run through one loop, with the input streamed into
 * each assertion so that a failure names its row. The throttle tests pass their own time points to
 * Wait and Failed, so windows of minutes are checked without sleeping and the results do not
 * depend on the machine's speed.
 */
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
  // Rows differ from an accepted header in one respect where possible. In the last one the first
  // five characters are "Basi " with the blank, so the scheme comparison fails before any
  // decoding.
  const Case cases[] = {
      {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"BASIC YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"bAsIc YWRtaW46c2VjcmV0", true, "admin", "secret"},
      // The sixth character is skipped whatever it is.
      {"BaizjXHLBrcK29w1ZunkD9", true, "admin", "secret"},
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
    // ASSERT stops the whole test at the first row whose acceptance is wrong, while the EXPECT
    // lines below let later rows still run.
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
  // Room for three clients keeps "a" and "c" in entries of their own, so the shared entry plays no
  // part here.
  FailureThrottle throttle({.max_failures = 10, .window = 600s, .max_clients = 3});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  for (int i = 0; i < 9; ++i) throttle.Failed("a", t0 + std::chrono::seconds(i));
  EXPECT_EQ(throttle.Wait("a", t0 + 9s), 0ms);  // nine: still free
  // The tenth refusal reaches the limit. The window began at 1000 s and ends at 1600 s, so at 1009
  // s there are 591 s left.
  throttle.Failed("a", t0 + 9s);
  EXPECT_EQ(throttle.Wait("a", t0 + 9s), 591s);  // the window counts from the first
  EXPECT_EQ(throttle.Wait("b", t0 + 9s), 0ms);   // others are not touched
  EXPECT_EQ(throttle.Wait("a", t0 + 599s), 1s);
  EXPECT_EQ(throttle.Wait("a", t0 + 600s), 0ms);  // the window is over: free again
  throttle.Failed("a", t0 + 600s);                // and counting afresh
  // The refusal at the end of the window reset the count to 1, well below ten.
  EXPECT_EQ(throttle.Wait("a", t0 + 600s), 0ms);

  // Refusals spread wider than the window never lock.
  for (int i = 0; i < 30; ++i) throttle.Failed("c", t0 + std::chrono::seconds(100 * i));
  // A refusal every 100 s restarts the window at 0, 600, 1200, 1800 and 2400 s, with six refusals
  // in each, so the count never reaches ten although thirty were made.
  EXPECT_EQ(throttle.Wait("c", t0 + 3000s), 0ms);
}

TEST(FailureThrottle, TheTableIsBoundedAndAFloodSharesOneEntry) {
  using namespace std::chrono_literals;
  // The small limits let three refusals fill an entry and two addresses fill the table.
  FailureThrottle throttle({.max_failures = 3, .window = 60s, .max_clients = 2});
  const auto t0 = FailureThrottle::Clock::time_point{} + 1000s;
  throttle.Failed("a", t0);
  throttle.Failed("b", t0);
  // The table is full: every further address counts in one shared entry.
  throttle.Failed("c", t0);
  throttle.Failed("d", t0);
  throttle.Failed("e", t0);
  // "c", "d" and "e" raised the shared count to 3 without adding entries; nothing could be erased,
  // as no window had ended.
  EXPECT_EQ(throttle.size(), 2u);
  EXPECT_GT(throttle.Wait("f", t0), 0ms);  // a new address meets the flood's count
  // "a" has one refusal of its own, below the limit of three.
  EXPECT_EQ(throttle.Wait("a", t0), 0ms);  // the addresses held keep their own
  // Expired entries make room again.
  throttle.Failed("g", t0 + 61s);
  // At 61 s the windows of "a" and "b" have ended, so both are erased and "g" gets an entry of its
  // own.
  EXPECT_EQ(throttle.size(), 1u);
  // "g" starts at one refusal and does not inherit the three in the shared entry.
  EXPECT_EQ(throttle.Wait("g", t0 + 61s), 0ms);
}

}  // namespace
}  // namespace platform::http::detail
