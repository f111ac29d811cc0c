#pragma once

// The time and size limits in force, which only tests may shorten.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quillmere::limits {

// The prefix of the environment variables through which tests may shorten
// a limit. Nothing else in the process reads them.
inline constexpr std::string_view kTestOnlyPrefix = "QM_TEST_ONLY_";

// The time limit `name` in force: `standard`, unless the environment variable
// QM_TEST_ONLY_<name>_MS holds a whole number of milliseconds from 1 up to
// `standard` (a test's shorter limit). Any other value, and any longer one,
// leaves `standard` in force: a limit can only be shortened this way.
std::chrono::milliseconds Limit(std::string_view name, std::chrono::milliseconds standard);

// Several time limits shortened together by one variable: QM_TEST_ONLY_<name>_MS
// holds as many numbers as `standard` has limits, separated by commas, and
// each is taken or left by Limit's rule. A value that is not such a list
// leaves every limit at its standard.
std::vector<std::chrono::milliseconds> Limits(std::string_view name,
                                              std::span<const std::chrono::milliseconds> standard);

// A size limit by Limit's rule: QM_TEST_ONLY_<name>_BYTES may hold a whole
// number of bytes from 1 up to `standard`.
std::size_t SizeLimit(std::string_view name, std::size_t standard);

// A count limit by Limit's rule: QM_TEST_ONLY_<name>_COUNT may hold a whole
// number from 1 up to `standard`.
std::size_t CountLimit(std::string_view name, std::size_t standard);

}  // namespace quillmere::limits
