#include "platform/smtp/wire.hpp"

#include <gtest/gtest.h>

namespace platform::smtp {
namespace {

TEST(Base64, EncodesAndDecodesStandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"Username:", "VXNlcm5hbWU6"},
      {"Password:", "UGFzc3dvcmQ6"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {"пароль", "0L/QsNGA0L7Qu9GM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64, DecodingSkipsLineEndsAndRefusesAnythingElse) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
  struct Case {
    std::string text;
    std::size_t bad_at;
  };
  const Case bad[] = {{"Zm9", 3},   {"Zg", 2},       {"Zg=", 3},   {"Z===", 1},
                      {"Zm9v!", 4}, {"Zg==Zg==", 4}, {"Zm 9v", 2}, {"Zm=v", 3}};
  for (const Case& c : bad) {
    std::size_t bad_at = 99;
    EXPECT_FALSE(Base64Decode(c.text, &bad_at)) << c.text;
    EXPECT_EQ(bad_at, c.bad_at) << c.text;
  }
}

TEST(DotStuff, MakesLineEndsUniformAndDoublesLeadingDots) {
  struct Case {
    std::string msg, wire;
  };
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"no line end", "no line end\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {".first\n..second\r\n.\n", "..first\r\n...second\r\n..\r\n.\r\n"},
      {"mid.dot\n", "mid.dot\r\n.\r\n"},
      {"ends in CR\r", "ends in CR\r\n.\r\n"},
      {"bare\rCR", "bare\rCR\r\n.\r\n"},
      {"\n\n", "\r\n\r\n.\r\n"},
      {"Код: 500\r\nТекст: сбой\r\n", "Код: 500\r\nТекст: сбой\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DotStuff(c.msg), c.wire) << c.msg;
}

}  // namespace
}  // namespace platform::smtp
