#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/interfaces/cache.hpp"
#include "platform/core/result.hpp"

namespace quillmere::handler {

// The value of type T stored under `key` (as a shared pointer to a const T),
// or null on a miss or a value of another type. It is handed out under the
// entry's own reference, which keeps it alive: a hit counts one reference up
// and down, not two (every thread's hits touch the same counts).
template <class T>
std::shared_ptr<const T> CachedAs(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const auto* value = std::any_cast<std::shared_ptr<const T>>(hit.get());
  if (!value || !*value) return nullptr;
  return std::shared_ptr<const T>(std::move(hit), value->get());
}

// What a build after a miss hands back: the value, and whether it may be
// kept in the cache.
template <class T>
struct Built {
  T data;
  bool keep = true;
};

// The miss path, at the generation `gen` the caller noted before its lookup
// (and so before the store is read: a flush from there on means the rows
// read may be older than the change that flushed): `build` (a function
// returning an awaitable of Result<Built<T>>) makes the value, which is
// stored under `key` when it may be kept and no flush of the cache came
// since `gen`; `kept` tells whether it was. A build that a flush overtook
// still answers its own request; the next request builds again. Failures
// are returned unchanged and nothing is stored.
template <class T, class Build>
boost::asio::awaitable<platform::Result<std::shared_ptr<const T>>> BuildAndKeepAt(
    interfaces::ICache& cache, std::string key, interfaces::ICache::Gen gen, Build build,
    bool& kept) {
  kept = false;
  auto built = co_await build();
  if (!built) co_return platform::Fail(built.error());
  // From here on the value is shared and never changed.
  auto value = std::make_shared<const T>(std::move(built->data));
  if (built->keep) kept = cache.SetIfGeneration(std::move(key), value, gen);
  co_return value;
}

// The miss path with the generation noted here.
template <class T, class Build>
boost::asio::awaitable<platform::Result<std::shared_ptr<const T>>> BuildAndKeep(
    interfaces::ICache& cache, std::string key, Build build) {
  bool kept = false;
  co_return co_await BuildAndKeepAt<T>(cache, std::move(key), cache.Generation(), std::move(build),
                                       kept);
}

}  // namespace quillmere::handler
