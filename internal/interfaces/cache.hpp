#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::interfaces {

// The in-memory page cache: a map from keys to values of any type. Values are
// shared and immutable once stored: a value handed out stays valid for as
// long as its holder keeps it, whatever happens to the cache meanwhile.
//
// The cache counts its flushes. A value built from stored data is kept only
// if no flush came between the moment its builder noted the generation
// (before reading anything) and the moment it is stored, so a value built
// from rows that a change has since replaced never outlives that change:
//
//   auto gen = cache.Generation();   // on a miss, before reading
//   ... read the store, build the value ...
//   cache.SetIfGeneration(key, value, gen);  // false: a flush came between
class ICache {
 public:
  using Value = std::shared_ptr<const std::any>;
  using Gen = std::uint64_t;

  virtual ~ICache() = default;
  // Drops every entry and advances the generation.
  virtual void FlushAll() = 0;
  // The value stored under `key`, or null when there is none.
  virtual Value Get(std::string_view key) const = 0;
  // Stores `value` under `key`, replacing what was there, whatever the
  // generation.
  virtual void Set(std::string key, std::any value) = 0;
  // The current generation: how many flushes there have been.
  virtual Gen Generation() const = 0;
  // Stores `value` under `key` only while the generation is still `gen`; the
  // check and the insert are one step. Returns whether it was stored.
  virtual bool SetIfGeneration(std::string key, std::any value, Gen gen) = 0;
};

}  // namespace quillmere::interfaces
