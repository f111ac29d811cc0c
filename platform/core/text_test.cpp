/*
 * Checks the text helpers on exact bytes: ASCII case, UTF-8 encoding and decoding, trimming and
 * percent-decoding. Good and malformed inputs stand side by side, since the decoder has to step
 * over bad bytes while PercentDecode has to refuse the whole text.
 */
#include "platform/core/text.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(TextTest, AsciiCase) {
  EXPECT_EQ(ToLower("GET /Tag/ÄB"), "get /tag/Äb");  // only ASCII letters change
  EXPECT_TRUE(IEquals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(IEquals("abc", "abd"));
  EXPECT_FALSE(IEquals("abc", "ab"));
  EXPECT_TRUE(IStartsWith("/ADMINistrator", "/admin"));
  EXPECT_FALSE(IStartsWith("/adm", "/admin"));
}

TEST(TextTest, Utf8RoundTripsAndRejectsMalformedSequences) {
  std::string out;
  // There is one code point for each encoded length from 1 to 4 bytes, so each branch of
  // AppendUtf8 runs; the 10 bytes written must count as 4.
  for (char32_t cp : {U'A', U'ж', U'€', U'𝄞'}) AppendUtf8(out, cp);
  EXPECT_EQ(out, "Aж€𝄞");
  EXPECT_EQ(CodePointCount(out), 4u);
  EXPECT_TRUE(IsValidUtf8(out));

  std::string surrogate;
  AppendUtf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");

  struct Case {
    std::string_view bytes;
    const char* why;
  };
  for (Case c : {Case{"\x80", "stray continuation"}, Case{"\xC0\xAF", "overlong"},
                 Case{"\xE2\x82", "truncated"}, Case{"\xED\xA0\x80", "surrogate"},
                 Case{"\xF4\x90\x80\x80", "beyond U+10FFFF"}, Case{"\xFF", "never valid"}}) {
    EXPECT_FALSE(IsValidUtf8(c.bytes)) << c.why;
    // Whatever is wrong with the sequence, the size is 1, so a caller that walks on moves a single
    // byte and cannot skip a good character after it.
    Utf8Char ch = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(ch.cp, kReplacementChar) << c.why;
    EXPECT_EQ(ch.size, 1u) << c.why;
  }
  // The literal is in two pieces because "\xFEa" would be read as one longer hex escape. Two bad
  // bytes and the letter make 3.
  EXPECT_EQ(CodePointCount("\xFF\xFE"
                           "a"),
            3u);
}

TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u00A0\u2003\u3000значение\u2028\u0085"), "значение");
  EXPECT_EQ(TrimSpace("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not white space
  EXPECT_EQ(TrimSpace("\xA0x\xA0"), "\xA0x\xA0");          // a lone byte is not U+00A0
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(TextTest, PercentDecodesStrictly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;  // nothing: refused
  };
  const Case cases[] = {
      {"%D1%81%D0%B5%D1%82%D0%B8", "сети"},
      {"%d1%81%d0%b5%d1%82%d0%b8", "сети"},  // lower-case hex digits
      {"go%20lang", "go lang"},
      {"a+b", "a+b"},  // "+" is no space in a path
      {"plain", "plain"},
      {"", ""},
      {"%2F%2e%2E", "/.."},
      {"%", std::nullopt},
      {"%D", std::nullopt},
      {"abc%", std::nullopt},
      {"%zz", std::nullopt},
      {"%D1%8", std::nullopt},
      {"%D1", std::nullopt},        // half of a UTF-8 sequence
      {"%C0%AF", std::nullopt},     // overlong
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"%FF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::text
