/*
 * Checks DotStuff against a table of messages and their exact wire forms.
 */
#include "platform/smtp/detail/wire.hpp"

#include <gtest/gtest.h>

namespace platform::smtp {
namespace {

TEST(DotStuff, MakesLineEndsUniformAndDoublesLeadingDots) {
  struct Case {
    std::string msg, wire;
  };
  // In the case with leading dots, the message's own last line "." must come out as "..", or a
  // server would take it for the end.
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
