#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::interfaces {

// The in-memory page cache: a map from keys to shared, immutable values.
// Callers store values that are cheap to copy (shared_ptr to const data), so a
// value handed out stays valid for as long as its holder keeps it.
class ICache {
 public:
  virtual ~ICache() = default;
  virtual void FlushAll() = 0;
  virtual std::optional<std::any> Get(std::string_view key) const = 0;
  virtual void Set(std::string key, std::any value) = 0;
};

}  // namespace quillmere::interfaces
