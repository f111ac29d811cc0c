#pragma once

#include <chrono>
#include <string_view>

namespace quillmere::limits {

// The prefix of the environment variables through which tests may shorten
// a time limit. Nothing else in the process reads them.
inline constexpr std::string_view kTestOnlyPrefix = "QM_TEST_ONLY_";

// The time limit `name` in force: `standard`, unless the environment variable
// QM_TEST_ONLY_<name>_MS holds a whole number of milliseconds from 1 up to
// `standard` (a test's shorter limit). Any other value, and any longer one,
// leaves `standard` in force: a limit can only be shortened this way.
std::chrono::milliseconds Limit(std::string_view name, std::chrono::milliseconds standard);

}  // namespace quillmere::limits
