#include "internal/services/limits/limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quillmere::limits {

std::chrono::milliseconds Limit(std::string_view name, std::chrono::milliseconds standard) {
  std::string var(kTestOnlyPrefix);
  var += name;
  var += "_MS";
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return standard;
  std::string_view text(value);
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size()) return standard;
  if (ms < 1 || ms > standard.count()) return standard;
  return std::chrono::milliseconds(ms);
}

}  // namespace quillmere::limits
