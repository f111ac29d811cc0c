/*
 * Forwards each call to the cache that cache::Init() returns; Board alone adds a step, a release
 * of `joined` when that cache hands back another request's flight. A test can hold one build open,
 * start a second miss of the same key and acquire `joined` before letting the first finish.
 */
#pragma once

// For tests: the real page cache, telling when a request that missed joins a
// build in flight instead of building.

#include <any>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/interfaces/cache.hpp"
#include "internal/services/cache/cache.hpp"

namespace quillmere::cache::testing {

class WatchedCache final : public interfaces::ICache {
 public:
  void FlushAll() override { c_->FlushAll(); }
  bool FlushAllKeeping(Entries fresh, Gen gen) override {
    return c_->FlushAllKeeping(std::move(fresh), gen);
  }
  Value Get(std::string_view key) const override { return c_->Get(key); }
  std::vector<std::string> Keys() const override { return c_->Keys(); }
  void Set(std::string key, std::any value) override { c_->Set(std::move(key), std::move(value)); }
  Gen Generation() const override { return c_->Generation(); }
  bool SetIfGeneration(std::string key, std::any value, Gen gen) override {
    return c_->SetIfGeneration(std::move(key), std::move(value), gen);
  }
  std::shared_ptr<Flight> Board(std::string_view key, std::shared_ptr<Flight> mine) override {
    auto ahead = c_->Board(key, std::move(mine));
    // A request that is to build gets null and releases nothing. The release comes before the
    // caller starts its wait, so the waiter may not be asleep yet when a test acquires `joined`.
    if (ahead) joined.release();
    return ahead;
  }
  void Leave(std::string_view key, const std::shared_ptr<Flight>& mine) override {
    c_->Leave(key, mine);
  }

  // Counts joins from 0, so one that comes before the test acquires is not lost; joins not yet
  // acquired must not exceed 64, the most the type guarantees to hold.
  std::counting_semaphore<64> joined{0};

 private:
  std::unique_ptr<interfaces::ICache> c_ = cache::Init();
};

}  // namespace quillmere::cache::testing
