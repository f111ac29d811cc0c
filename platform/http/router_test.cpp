/*
 * Runs the router's parsing and matching functions over tables of literal inputs, each row naming
 * the exact result wanted. Refused inputs sit beside close relatives that must pass, which pins
 * each limit from both sides. Pattern rows go through compiling, normalizing and matching in turn,
 * so they also check that the three agree on byte positions. Expectations print their row's input
 * on failure, since the line number alone wouldn't tell rows apart.
 */
#include "platform/http/detail/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http::detail {
namespace {

// `params` lists the wanted captures in pattern order, with values as they stand in the raw path.
// It is empty when the row shouldn't match.
struct MatchCase {
  std::string pattern;
  std::string path;
  bool matches;
  std::vector<std::pair<std::string, std::string>> params;
};

TEST(Pattern, MatchesAsTheRouterDoes) {
  // Literal segments ignore letter case while values keep it: "/TAG/Go" gives "Go". Both ends of
  // the signed 64-bit range are accepted and one past the upper end isn't. "%31" is an escaped
  // "1", refused because values are tested before any decoding. The last rows show that a
  // pattern's missing leading slash and its trailing slash make no difference.
  const std::vector<MatchCase> cases = {
      {"/", "/", true, {}},
      {"/", "//", true, {}},
      {"/", "/x", false, {}},
      {"/tag/:tag", "/tag/go", true, {{"tag", "go"}}},
      {"/tag/:tag", "/TAG/Go", true, {{"tag", "Go"}}},
      {"/tag/:tag", "/tag/Go/", true, {{"tag", "Go"}}},
      {"/tag/:tag", "/tag/Go///", true, {{"tag", "Go"}}},
      {"/tag/:tag", "/TAG/Go%20Lang/", true, {{"tag", "Go%20Lang"}}},
      {"/tag/:tag", "/tag/", false, {}},
      {"/tag/:tag", "/tag", false, {}},
      {"/tag/:tag", "/tag/a/b", false, {}},
      {"/tag/:tag", "/tag//b", false, {}},
      {"/tag/:tag", "/tags/a", false, {}},
      {"/Article/:Article", "/article/x", true, {{"Article", "x"}}},
      {"/admin/article/:id<int>", "/admin/article/42", true, {{"id", "42"}}},
      {"/admin/article/:id<int>", "/admin/article/-42", true, {{"id", "-42"}}},
      {"/admin/article/:id<int>", "/admin/article/+7", true, {{"id", "+7"}}},
      {"/admin/article/:id<int>",
       "/admin/article/9223372036854775807",
       true,
       {{"id", "9223372036854775807"}}},
      {"/admin/article/:id<int>",
       "/admin/article/-9223372036854775808",
       true,
       {{"id", "-9223372036854775808"}}},
      {"/admin/article/:id<int>", "/admin/article/9223372036854775808", false, {}},
      {"/admin/article/:id<int>", "/admin/article/4x", false, {}},
      {"/admin/article/:id<int>", "/admin/article/-", false, {}},
      {"/admin/article/:id<int>", "/admin/article/%31", false, {}},
      {"/admin/tag/:id<int>/edit", "/admin/tag/3/edit", true, {{"id", "3"}}},
      {"/admin/tag/:id<int>/edit", "/ADMIN/Tag/3/EDIT/", true, {{"id", "3"}}},
      {"/admin/tag/:id<int>/edit", "/admin/tag/3", false, {}},
      {"/a/:x/:y", "/a/1/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/admin", "/admin/", true, {}},
      {"admin", "/admin", true, {}},
      {"/admin/", "/admin", true, {}},
  };
  for (const MatchCase& c : cases) {
    auto p = Pattern::Compile(c.pattern);
    // Has to be fatal, because `p` is dereferenced below; it ends the whole test, so later rows
    // don't run.
    ASSERT_TRUE(p) << c.pattern;
    std::string norm;
    NormalizePath(c.path, norm);
    std::vector<Param> params;
    // Match needs both forms of the same path: the normalized one to compare, the raw one to take
    // values from.
    EXPECT_EQ(p->Match(norm, c.path, params), c.matches) << c.pattern << " ~ " << c.path;
    // Plain pairs let one comparison cover names, values and their order.
    std::vector<std::pair<std::string, std::string>> got;
    for (const Param& q : params) got.emplace_back(q.name, q.value);
    // Also checked for rows that don't match. "/tag/a/b" captures "a" before the extra segment is
    // found, so a missing rollback would show here.
    EXPECT_EQ(got, c.params) << c.pattern << " ~ " << c.path;
  }
}

TEST(Pattern, RefusesMalformedPatterns) {
  // In turn: no name, no name before the type, an unknown type, and a type that isn't closed.
  for (const char* bad : {"/a/:", "/a/:<int>", "/a/:id<uint>", "/a/:id<int"}) {
    EXPECT_FALSE(Pattern::Compile(bad)) << bad;
  }
}

TEST(NormalizePath, LowersAndDropsTrailingSlashesKeepingPositions) {
  // "%2F" only changes case; decoding it would add a slash and shift the positions. All trailing
  // slashes go, except the one that is the root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"}, {"//", "/"}, {"/A/", "/a"}, {"/Tag/Go%2F", "/tag/go%2f"}, {"/x//", "/x"}};
  for (const auto& [raw, want] : cases) {
    std::string out;
    NormalizePath(raw, out);
    EXPECT_EQ(out, want) << raw;
  }
}

TEST(TargetPath, CutsThePathOfOriginAndAbsoluteForms) {
  // An empty optional means refusal. The row with a NUL byte gives its length, because a string
  // built from the bare literal would end at "/a" and pass. "*" and "a/b" are refused for having
  // no scheme, and "://x/y" for an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "/"},
      {"/a?b=c", "/a"},
      {"/a#frag", std::nullopt},  // no client sends a fragment
      {"/a?b#frag", std::nullopt},
      {"/a%20b?x", "/a%20b"},
      {"/%D1%82%D0%B5?q=%E2%80%94", "/%D1%82%D0%B5"},  // UTF-8 escaped
      {"/%F0%9F%98%80", "/%F0%9F%98%80"},
      {"/%zz%", "/%zz%"},           // malformed escapes stand for themselves
      {"/\xD1\x82", std::nullopt},  // raw bytes outside ASCII
      {"/a\x7f", std::nullopt},
      {"/%C0%AF", std::nullopt},        // overlong
      {"/%E0%80%AF", std::nullopt},     // overlong
      {"/%ED%A0%80", std::nullopt},     // a surrogate
      {"/%F4%90%80%80", std::nullopt},  // past U+10FFFF
      {"/%80", std::nullopt},           // a lone continuation byte
      {"/%D1", std::nullopt},           // cut short
      {"/%D1x", std::nullopt},
      {"/?q=%FF", std::nullopt},  // the query counts too
      {"/%FE", std::nullopt},
      {"http://example.org/x/y?z", "/x/y"},
      {"http://example.org", "/"},
      {"http://example.org?q", "/"},
      {"*", std::nullopt},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"/a b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"://x/y", std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    auto got = TargetPath(target);
    // Compared before the values so that neither optional is dereferenced while empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << target;
    if (got) {
      // The result is a view into the row's target, which lives as long as the table.
      EXPECT_EQ(*got, *want) << target;
    }
  }
}

TEST(ParseHost, UriHostAndAnOptionalPort) {
  // For refused rows only `ok` counts; their host and port are fillers that the loop skips. Port
  // rows stand on both sides of 65535, and "080800" has one digit too many.
  struct {
    std::string_view value;
    bool ok;
    std::string_view host;
    std::optional<unsigned> port;
  } cases[] = {
      {"blog.example", true, "blog.example", std::nullopt},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:80", true, "[::1]", 80},
      {"[::ffff:127.0.0.1]", true, "[::ffff:127.0.0.1]", std::nullopt},
      {"xn--b1a.example:", true, "xn--b1a.example", std::nullopt},  // empty port
      {"a%2Eb", true, "a%2Eb", std::nullopt},
      {"Blog.Example:65535", true, "Blog.Example", 65535},
      {"", false, "", std::nullopt},                      // empty
      {":80", false, "", std::nullopt},                   // no host
      {"user@blog.example", false, "", std::nullopt},     // user information
      {"blog.example/admin", false, "", std::nullopt},    // a path
      {"a.example, b.example", false, "", std::nullopt},  // a list
      {"a.example,b.example", false, "", std::nullopt},
      {"blog.example:65536", false, "", std::nullopt},
      {"blog.example:080800", false, "", std::nullopt},
      {"blog.example:8o", false, "", std::nullopt},
      {"blog.example:80:81", false, "", std::nullopt},
      {"[::1", false, "", std::nullopt},
      {"[]", false, "", std::nullopt},
      {"[::1]x", false, "", std::nullopt},
      {"a%2", false, "", std::nullopt},
      {"bl og", false, "", std::nullopt},
      {"блог.рф", false, "", std::nullopt},  // raw bytes outside ASCII
  };
  for (const auto& c : cases) {
    std::optional<HostPort> got = ParseHost(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!got) continue;
    // Letter case, brackets and escapes must come back untouched, as in "Blog.Example", "[::1]"
    // and "a%2Eb".
    EXPECT_EQ(got->host, c.host) << c.value;
    // Compares optionals, so a port that isn't given must stay empty and not turn into 0.
    EXPECT_EQ(got->port, c.port) << c.value;
  }
}

TEST(MethodIndex, KnowsTheNineMethodsExactly) {
  // The index must equal the position in kMethods, because route masks use it as a bit number.
  for (int i = 0; i < kMethodCount; ++i) EXPECT_EQ(MethodIndex(kMethods[i]), i);
  // Near misses: wrong case, a method not in the table, nothing at all, and a known name with a
  // letter added.
  for (const char* m : {"get", "PROPFIND", "", "GETS", "Patch"}) EXPECT_EQ(MethodIndex(m), -1) << m;
}

TEST(PrefixMatch, IsAPlainPrefixOfTheNormalizedPath) {
  EXPECT_TRUE(PrefixMatch("/admin", "/admin"));
  EXPECT_TRUE(PrefixMatch("/admin/tag", "/admin"));
  // No segment boundary is asked for, so a prefix also covers longer words that begin with it.
  EXPECT_TRUE(PrefixMatch("/administrator", "/admin"));
  // The root prefix covers every path that begins with a slash.
  EXPECT_TRUE(PrefixMatch("/anything", "/"));
  EXPECT_FALSE(PrefixMatch("/adm", "/admin"));
}

}  // namespace
}  // namespace platform::http::detail
