// The limits in force: the standard ones, or a test's shorter ones.

#include "internal/services/limits/limits.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace quillmere::limits {

namespace {

// The value of QM_TEST_ONLY_<name><suffix>, if set.
std::optional<std::string_view> TestOnlyValue(std::string_view name, std::string_view suffix) {
  // The name is built in a std::string because getenv needs a null-terminated string, which a
  // string_view does not promise.
  std::string var(kTestOnlyPrefix);
  var += name;
  var += suffix;
  const char* value = std::getenv(var.c_str());
  // A variable that is set but empty is not null: it comes back as an empty view, and Shortened
  // then turns it down. The view points into the environment itself, so it must be used before
  // that variable is changed or unset.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// `text` when it is a whole number from 1 up to `standard`; else `standard`.
unsigned long long Shortened(std::string_view text, unsigned long long standard) {
  unsigned long long v = 0;
  // from_chars skips no white space and takes no sign for an unsigned type, so " 25" and "-5" fail
  // outright. A number too large for the type sets ec as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing stops quietly at the first non-digit: "25x" gives 25 with no error, and only the check
  // on end rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return standard;
  if (v < 1 || v > standard) return standard;
  return v;
}

// Cast directly, a negative duration would wrap to a huge bound and let nearly any number through.
// As 0 it leaves no number that Shortened accepts.
unsigned long long Count(std::chrono::milliseconds standard) {
  return standard.count() < 0 ? 0 : static_cast<unsigned long long>(standard.count());
}

}  // namespace

std::chrono::milliseconds Limit(std::string_view name, std::chrono::milliseconds standard) {
  std::optional<std::string_view> text = TestOnlyValue(name, "_MS");
  if (!text) return standard;
  return std::chrono::milliseconds(Shortened(*text, Count(standard)));
}

std::vector<std::chrono::milliseconds> Limits(std::string_view name,
                                              std::span<const std::chrono::milliseconds> standard) {
  std::vector<std::chrono::milliseconds> out(standard.begin(), standard.end());
  std::optional<std::string_view> text = TestOnlyValue(name, "_MS");
  if (!text) return out;
  std::vector<std::string_view> items;
  for (std::string_view rest = *text;;) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole rest. Empty items are kept, so ",,"
    // gives three and "" gives one.
    items.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.size() != standard.size()) return out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each item falls back alone: with standards 5000 and 6000, "100,x" gives 100 and 6000.
    out[i] = std::chrono::milliseconds(Shortened(items[i], Count(standard[i])));
  }
  return out;
}

std::size_t SizeLimit(std::string_view name, std::size_t standard) {
  std::optional<std::string_view> text = TestOnlyValue(name, "_BYTES");
  if (!text) return standard;
  // The cast cannot lose bits, as the result is never above `standard`.
  return static_cast<std::size_t>(Shortened(*text, standard));
}

std::size_t CountLimit(std::string_view name, std::size_t standard) {
  std::optional<std::string_view> text = TestOnlyValue(name, "_COUNT");
  if (!text) return standard;
  return static_cast<std::size_t>(Shortened(*text, standard));
}

}  // namespace quillmere::limits
