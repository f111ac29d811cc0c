#include "internal/helpers/translit.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::helpers {
namespace {

// The one table of titles and their addresses; the form script is tested
// against the same file in the browser.
boost::json::array Cases() {
  std::ifstream in(QM_TRANSLIT_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_array();
}

TEST(Slug, TableOfTitles) {
  boost::json::array cases = Cases();
  ASSERT_GT(cases.size(), 10u);
  for (const boost::json::value& c : cases) {
    std::string title(c.as_array()[0].as_string());
    std::string want(c.as_array()[1].as_string());
    EXPECT_EQ(Slug(title), want) << title;
  }
}

// Whatever comes in, the address is short, lower-case ASCII letters,
// digits and single inner hyphens.
TEST(Slug, AlwaysAnAddress) {
  const std::string inputs[] = {
      std::string(300, 'a'),
      std::string("\xff\xfe\x80 abc"),
      std::string(100, '-'),
      std::string("\xd0"),
      "ц",
      "ЦИ",
      "ъъъ ььь",
      std::string(200, ' ') + "Я",
      "a-b--c",
      std::string(39, 'a') + " " + std::string(60, 'b'),
  };
  for (const std::string& in : inputs) {
    std::string s = Slug(in);
    EXPECT_LE(s.size(), kSlugMax) << in;
    if (s.empty()) continue;
    EXPECT_NE(s.front(), '-') << in;
    EXPECT_NE(s.back(), '-') << in;
    EXPECT_EQ(s.find("--"), std::string::npos) << in;
    for (char ch : s) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') << in;
    }
  }
  EXPECT_EQ(Slug("ц"), "cz");
  EXPECT_EQ(Slug("ЦИ"), "ci");
  EXPECT_EQ(Slug(std::string(39, 'a') + " " + std::string(60, 'b')), std::string(39, 'a'));
}

}  // namespace
}  // namespace quillmere::helpers
