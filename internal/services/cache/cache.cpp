// The page cache's store: one map under a readers-writer lock, counted
// flushes and the builds in flight.

#include "internal/services/cache/cache.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/services/cache/flight.hpp"

namespace quillmere::cache {

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Data = std::unordered_map<std::string, interfaces::ICache::Value, KeyHash, std::equal_to<>>;

class cache final : public interfaces::ICache {
 public:
  // With nothing to keep, either outcome of the generation check leaves the
  // cache empty.
  void FlushAll() override { FlushAllKeeping({}, 0); }

  bool FlushAllKeeping(Entries fresh, Gen gen) override {
    auto kept_map = std::make_unique<Data>();
    for (auto& [key, value] : fresh) {
      (*kept_map)[std::move(key)] = std::make_shared<const std::any>(std::move(value));
    }
    auto empty = std::make_unique<Data>();
    bool kept = false;
    {
      std::unique_lock lock(mu_);
      kept = gen_.load(std::memory_order_relaxed) == gen;
      data_.swap(kept ? kept_map : empty);
      // Advanced under the write lock, so a conditional store either ran
      // before this flush (and its entry is dropped with the old map) or
      // sees the new generation and stores nothing.
      gen_.fetch_add(1, std::memory_order_release);
    }
    // The old map (and every value only it held), or the fresh entries a
    // flush overtook, go here, outside the lock.
    return kept;
  }

  Value Get(std::string_view key) const override {
    std::shared_lock lock(mu_);
    auto it = data_->find(key);
    if (it == data_->end()) return nullptr;
    return it->second;
  }

  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    std::shared_lock lock(mu_);
    keys.reserve(data_->size());
    for (const auto& entry : *data_) keys.push_back(entry.first);
    return keys;
  }

  void Set(std::string key, std::any value) override {
    Value fresh = std::make_shared<const std::any>(std::move(value));
    std::unique_lock lock(mu_);
    Put(std::move(key), fresh);
    lock.unlock();
    // A replaced value is released outside the lock.
  }

  Gen Generation() const override { return gen_.load(std::memory_order_acquire); }

  std::shared_ptr<Flight> Board(std::string_view key, std::shared_ptr<Flight> mine) override {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) {
      flights_.emplace(std::string(key), std::move(mine));
      return nullptr;
    }
    if (it->second->gen() >= mine->gen()) return it->second;
    // A flight that began before a flush the caller has seen answers its
    // own waiters only; the caller's build takes the key.
    it->second = std::move(mine);
    return nullptr;
  }

  void Leave(std::string_view key, const std::shared_ptr<Flight>& mine) override {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end() && it->second == mine) flights_.erase(it);
  }

  bool SetIfGeneration(std::string key, std::any value, Gen gen) override {
    // A builder that already knows it is late spares the allocation and lock.
    if (Generation() != gen) return false;
    Value fresh = std::make_shared<const std::any>(std::move(value));
    std::unique_lock lock(mu_);
    if (gen_.load(std::memory_order_relaxed) != gen) return false;
    Put(std::move(key), fresh);
    lock.unlock();
    return true;
  }

 private:
  // Inserts or overwrites under the write lock; `value` comes back holding
  // the replaced value (or null), to be released by the caller after unlocking.
  void Put(std::string key, Value& value) {
    auto [it, inserted] = data_->try_emplace(std::move(key));
    it->second.swap(value);
  }

  std::unique_ptr<Data> data_ = std::make_unique<Data>();
  mutable std::shared_mutex mu_;
  // Written only under the write lock; read without it by Generation().
  std::atomic<Gen> gen_{0};
  // The builds in flight, under a lock of their own: hits never take it.
  std::mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>, KeyHash, std::equal_to<>> flights_;
};

}  // namespace

std::unique_ptr<interfaces::ICache> Init() { return std::make_unique<cache>(); }

}  // namespace quillmere::cache
