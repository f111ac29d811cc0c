#pragma once

// The page cache's interface; the cache itself is internal/services/cache.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Entries to store, each a key and its value.
  using Entries = std::vector<std::pair<std::string, std::any>>;

  // A build in flight after a miss, which the other requests that miss the
  // same key may wait for instead of reading the store again. The cache
  // service defines it (internal/services/cache/flight.hpp); here it is only
  // the handle Board and Leave pass around.
  class Flight;

  virtual ~ICache() = default;
  // Drops every entry and advances the generation.
  virtual void FlushAll() = 0;
  // FlushAll, and in the same step `fresh` stored in the emptied cache,
  // provided the generation was still `gen` (no other flush came since their
  // rows were read); otherwise the cache is left empty. Returns whether they
  // were stored.
  virtual bool FlushAllKeeping(Entries fresh, Gen gen) = 0;
  // The value stored under `key`, or null when there is none.
  virtual Value Get(std::string_view key) const = 0;
  // The keys stored now, in no particular order.
  virtual std::vector<std::string> Keys() const = 0;
  // Stores `value` under `key`, replacing what was there, whatever the
  // generation.
  virtual void Set(std::string key, std::any value) = 0;
  // The current generation: how many flushes there have been.
  virtual Gen Generation() const = 0;
  // Stores `value` under `key` only while the generation is still `gen`; the
  // check and the insert are one step. Returns whether it was stored.
  virtual bool SetIfGeneration(std::string key, std::any value, Gen gen) = 0;

  // Builds in flight, one per key. Board returns the flight under `key` when
  // one began at `mine`'s generation or later (its reads then come after
  // every change the caller could have seen); otherwise `mine` becomes the
  // key's flight and Board returns null. Leave removes `mine` if it is still
  // the key's flight. Both are cheap and never wait for a build.
  virtual std::shared_ptr<Flight> Board(std::string_view key, std::shared_ptr<Flight> mine) = 0;
  virtual void Leave(std::string_view key, const std::shared_ptr<Flight>& mine) = 0;
};

}  // namespace quillmere::interfaces
