#include "platform/core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::base64 {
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
      {"admin:secret", "YWRtaW46c2VjcmV0"},
      {"Username:", "VXNlcm5hbWU6"},
      {std::string(3, '\0'), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {"пароль", "0L/QsNGA0L7Qu9GM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.encoded) << c.plain;
    for (LineEnds line_ends : {LineEnds::kRefuse, LineEnds::kSkip}) {
      EXPECT_EQ(Decode(c.encoded, line_ends), c.plain) << c.encoded;
    }
  }
}

TEST(Base64, DecodingRefusesMalformedText) {
  // Each is refused whether line ends are skipped or not; `bad_at` is the
  // first byte in error, the size when the text ends inside a group.
  struct Case {
    std::string text;
    std::size_t bad_at;
  };
  const Case cases[] = {
      {"Zm9", 3},       // not a whole group
      {"Zg", 2},        // padding left out
      {"Zg=", 3},       // padding cut short
      {"Zg===", 4},     // too much padding
      {"Z===", 1},      // three pad characters
      {"Zg==Zg==", 4},  // padding in the middle
      {"Zm=v", 3},      // padding inside a group
      {"Zm9v!", 4},     // a byte outside the alphabet
      {"-_-_", 0},      // the URL alphabet
      {"Zm 9v", 2},     // a blank
      {"\xff\xff\xff\xff", 0},
  };
  for (const Case& c : cases) {
    for (LineEnds line_ends : {LineEnds::kRefuse, LineEnds::kSkip}) {
      std::size_t bad_at = 99;
      EXPECT_EQ(Decode(c.text, line_ends, &bad_at), std::nullopt) << c.text;
      EXPECT_EQ(bad_at, c.bad_at) << c.text;
    }
  }
}

TEST(Base64, LineEndsAreSkippedOnlyWhenAsked) {
  struct Case {
    std::string text;
    std::optional<std::string> refused, skipped;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", std::nullopt, "foobar"},
      {"Zm9v\n", std::nullopt, "foo"},
      {"Zg=\r\n=", std::nullopt, "f"},
      {"\r\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text, LineEnds::kRefuse), c.refused) << c.text;
    EXPECT_EQ(Decode(c.text, LineEnds::kSkip), c.skipped) << c.text;
  }
}

TEST(Base64, LeftoverBitsAreIgnored) {
  // "YR==" and "Zm9=" carry bits past their last byte; those bits are dropped.
  EXPECT_EQ(Decode("YR=="), "a");
  EXPECT_EQ(Decode("Zm9="), "fo");
}

}  // namespace
}  // namespace platform::base64
