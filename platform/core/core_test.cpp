/*
 * Checks that an Error reports its text and status and compares by identity, that a Result carries
 * a value or an Error, and that copies of a cancellable Context share their cancellation.
 */
#include <gtest/gtest.h>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace platform {
namespace {

TEST(ErrorTest, EmptyAndPlainAndStatus) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.StatusCode(), 0);

  Error plain("boom");
  EXPECT_TRUE(plain);
  EXPECT_FALSE(plain.IsStatus());
  EXPECT_EQ(plain.Text(), "boom");

  Error status = Error::Status(404, "Not Found");
  EXPECT_TRUE(status.IsStatus());
  EXPECT_EQ(status.StatusCode(), 404);
}

TEST(ErrorTest, ComparesByIdentity) {
  Error a("same text");
  Error b("same text");
  Error copy = a;
  // copy shares the text allocated for a, while b has its own; the comparison looks at that
  // pointer and not at the characters.
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_EQ(Error(), Error());
}

TEST(ResultTest, CarriesValueOrError) {
  auto ok = [] { return Result<int>(7); };
  auto bad = []() -> Result<int> { return Fail(Error("bad")); };
  EXPECT_EQ(*ok(), 7);
  EXPECT_EQ(bad().error().Text(), "bad");
}

TEST(ContextTest, CancellationIsShared) {
  Context plain;
  plain.Cancel();
  EXPECT_FALSE(plain.Cancelled());
  Context c = Context::Cancellable();
  Context copy = c;
  copy.Cancel();
  EXPECT_TRUE(c.Cancelled());
}

}  // namespace
}  // namespace platform
