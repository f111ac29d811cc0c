#include "internal/services/cache/cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace quillmere::cache {

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Data = std::unordered_map<std::string, interfaces::ICache::Value, KeyHash, std::equal_to<>>;

class cache final : public interfaces::ICache {
 public:
  void FlushAll() override {
    auto fresh = std::make_unique<Data>();
    {
      std::unique_lock lock(mu_);
      data_.swap(fresh);
    }
    // The old map (and every value only it held) goes here, outside the lock.
  }

  Value Get(std::string_view key) const override {
    std::shared_lock lock(mu_);
    auto it = data_->find(key);
    if (it == data_->end()) return nullptr;
    return it->second;
  }

  void Set(std::string key, std::any value) override {
    Value fresh = std::make_shared<const std::any>(std::move(value));
    {
      std::unique_lock lock(mu_);
      auto [it, inserted] = data_->try_emplace(std::move(key));
      it->second.swap(fresh);
    }
    // A replaced value is released outside the lock.
  }

 private:
  std::unique_ptr<Data> data_ = std::make_unique<Data>();
  mutable std::shared_mutex mu_;
};

}  // namespace

std::unique_ptr<interfaces::ICache> Init() { return std::make_unique<cache>(); }

}  // namespace quillmere::cache
