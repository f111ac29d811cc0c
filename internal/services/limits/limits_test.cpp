/*
 * These tests set environment variables in their own process, call the limit functions and compare
 * the results with tables of expected values. The functions read the environment on every call, so
 * each case takes effect at once and no object has to be rebuilt. Every test unsets its variable
 * at the end, because the environment is shared by the whole process and a leftover value would
 * reach later tests.
 */
#include "internal/services/limits/limits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

namespace quillmere::limits {
namespace {

using std::chrono::milliseconds;

// Sets the variable `name` to `value`, or unsets it when `value` is null.
void SetOrUnset(const char* name, const char* value) {
  // An empty string still sets the variable, which is a different case from null. The last
  // argument of setenv makes it overwrite the value left by the previous case.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(Limit, OnlyATestsShorterWholeNumberOfMillisecondsReplacesTheStandard) {
  struct Case {
    const char* value;  // nullptr: unset
    milliseconds want;
  };
  // 5000 and 5001 sit on either side of the upper bound, 1 and 0 on either side of the lower. The
  // last value overflows 64 bits, so it fails in parsing and not in the range check.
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
    // The trace names the failing case; a null pointer needs its own text here.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetOrUnset("QM_TEST_ONLY_EXAMPLE_TIMEOUT_MS", c.value);
    EXPECT_EQ(Limit("EXAMPLE_TIMEOUT", milliseconds(5000)), c.want);
  }
  ::unsetenv("QM_TEST_ONLY_EXAMPLE_TIMEOUT_MS");
}

TEST(Limits, ACommaListShortensEachLimitByTheSameRule) {
  const milliseconds standard[] = {milliseconds(5000), milliseconds(6000), milliseconds(7000)};
  using Want = std::vector<milliseconds>;
  const Want kept(std::begin(standard), std::end(standard));
  struct Case {
    const char* value;  // nullptr: unset
    Want want;
  };
  // Faults inside a list of the right length cost only their own item: in "100,9000,0" the 9000 is
  // above 6000 and the 0 is below 1, so just the first limit changes. A wrong number of items
  // drops the whole list, even though "100,200" holds valid numbers. ",," has the right length,
  // but its three items are all empty.
  const Case cases[] = {
      {nullptr, kept},
      {"100,200,300", {milliseconds(100), milliseconds(200), milliseconds(300)}},
      {"100,9000,0", {milliseconds(100), milliseconds(6000), milliseconds(7000)}},
      {"100,x,300", {milliseconds(100), milliseconds(6000), milliseconds(300)}},
      {"100,200", kept},
      {"100,200,300,400", kept},
      {"", kept},
      {",,", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetOrUnset("QM_TEST_ONLY_EXAMPLE_LIMITS_MS", c.value);
    EXPECT_EQ(Limits("EXAMPLE_LIMITS", standard), c.want);
  }
  ::unsetenv("QM_TEST_ONLY_EXAMPLE_LIMITS_MS");
}

// Sizes and counts: the same rule under their own suffixes.
TEST(SizeLimit, OnlyATestsSmallerWholeNumberOfBytesReplacesTheStandard) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t want;
  };
  const Case cases[] = {
      {nullptr, 4096}, {"1024", 1024}, {"4096", 4096}, {"4097", 4096},
      {"0", 4096},     {"-1", 4096},   {"1k", 4096},   {"", 4096},
  };
  struct Kind {
    const char* variable;
    std::size_t (*limit)(std::string_view, std::size_t);
  };
  // Both functions have the same signature, so one table of cases runs through each by pointer,
  // paired with the variable it should read.
  const Kind kinds[] = {{"QM_TEST_ONLY_EXAMPLE_BUDGET_BYTES", SizeLimit},
                        {"QM_TEST_ONLY_EXAMPLE_BUDGET_COUNT", CountLimit}};
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.variable) + "=" + (c.value ? c.value : "(unset)"));
      SetOrUnset(k.variable, c.value);
      EXPECT_EQ(k.limit("EXAMPLE_BUDGET", 4096), c.want);
    }
    ::unsetenv(k.variable);
  }
  // Each reads its own suffix only.
  ::setenv("QM_TEST_ONLY_EXAMPLE_BUDGET_BYTES", "7", 1);
  // If CountLimit read the bytes variable, it would return 7 here.
  EXPECT_EQ(CountLimit("EXAMPLE_BUDGET", 4096), 4096u);
  ::unsetenv("QM_TEST_ONLY_EXAMPLE_BUDGET_BYTES");
}

}  // namespace
}  // namespace quillmere::limits
