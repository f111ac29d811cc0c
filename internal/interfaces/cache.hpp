#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::interfaces {

// The in-memory page cache: a map from keys to values of any type. Values are
// shared and immutable once stored: a value handed out stays valid for as
// long as its holder keeps it, whatever happens to the cache meanwhile.
class ICache {
 public:
  using Value = std::shared_ptr<const std::any>;

  virtual ~ICache() = default;
  virtual void FlushAll() = 0;
  // The value stored under `key`, or null when there is none.
  virtual Value Get(std::string_view key) const = 0;
  virtual void Set(std::string key, std::any value) = 0;
};

}  // namespace quillmere::interfaces
