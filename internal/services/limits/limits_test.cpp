#include "internal/services/limits/limits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quillmere::limits {
namespace {

using std::chrono::milliseconds;

TEST(Limit, OnlyATestsShorterWholeNumberOfMillisecondsReplacesTheStandard) {
  struct Case {
    const char* value;  // nullptr: unset
    milliseconds want;
  };
  const Case cases[] = {
      {nullptr, milliseconds(5000)},
      {"250", milliseconds(250)},
      {"1", milliseconds(1)},
      {"5000", milliseconds(5000)},
      {"5001", milliseconds(5000)},
      {"0", milliseconds(5000)},
      {"-5", milliseconds(5000)},
      {"", milliseconds(5000)},
      {"25x", milliseconds(5000)},
      {" 25", milliseconds(5000)},
      {"99999999999999999999", milliseconds(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("QM_TEST_ONLY_EXAMPLE_TIMEOUT_MS", c.value, 1);
    } else {
      ::unsetenv("QM_TEST_ONLY_EXAMPLE_TIMEOUT_MS");
    }
    EXPECT_EQ(Limit("EXAMPLE_TIMEOUT", milliseconds(5000)), c.want);
  }
  ::unsetenv("QM_TEST_ONLY_EXAMPLE_TIMEOUT_MS");
}

}  // namespace
}  // namespace quillmere::limits
