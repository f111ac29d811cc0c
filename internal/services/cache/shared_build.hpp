#pragma once

// The typed read of a cache entry and the miss path: a value built once from
// the store, kept unless a flush overtook it, and shared by the requests that
// miss the same key meanwhile.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/interfaces/cache.hpp"
#include "internal/services/cache/flight.hpp"
#include "platform/core/result.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::cache {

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

// How long a request that missed waits for the build another request began
// for the same key before it builds on its own: the longest one statement
// may wait for the server's answer.
inline constexpr std::chrono::milliseconds kSharedBuildWait{30'000};

namespace detail {

// The outcome a builder that ended without one lands with (its coroutine
// was destroyed or threw): its waiters build on their own.
inline const platform::Error& Abandoned() {
  static const platform::Error err(std::string("cache: the shared build ended without an outcome"));
  return err;
}

// One build, without sharing: `gen` was noted before `build` reads
// anything; `kept` tells whether the value was stored.
template <class T, class Build>
boost::asio::awaitable<platform::Result<std::shared_ptr<const T>>> BuildOnce(
    interfaces::ICache& cache, std::string key, Build& build, interfaces::ICache::Gen gen,
    bool& kept) {
  kept = false;
  auto built = co_await build();
  if (!built) co_return platform::Fail(built.error());
  // From here on the value is shared and never changed.
  auto value = std::make_shared<const T>(std::move(built->data));
  if (built->keep) kept = cache.SetIfGeneration(std::move(key), value, gen);
  co_return value;
}

// Waits, at most `wait`, for `flight` to land; the builder's result, or
// nothing when the waiter should build on its own: the time is up, the
// builder's own request was cancelled or its build was abandoned. `kept`:
// the builder stored the value at the waiter's generation `gen`, as the
// waiter's own build would have.
template <class T>
boost::asio::awaitable<std::optional<platform::Result<std::shared_ptr<const T>>>> Await(
    const std::shared_ptr<interfaces::ICache::Flight>& flight, interfaces::ICache::Gen gen,
    std::chrono::milliseconds wait, bool& kept) {
  namespace asio = boost::asio;
  // The waiter sleeps on a timer of its own thread; the lander posts the
  // wake-up to this thread, so the timer is only ever touched here. Moving
  // the expiry to the past wakes a wait in progress and makes a later one
  // return at once. The lander keeps no hold on the timer, and the waiter
  // forgets its waker on every way out, so no wake-up is posted to a thread
  // (in a test: an event loop) that has gone.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, wait);
  std::weak_ptr<asio::steady_timer> weak = timer;
  const auto ticket = flight->OnLanded([executor, weak] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
    });
  });
  struct Forget {
    const std::shared_ptr<interfaces::ICache::Flight>& flight;
    interfaces::ICache::Flight::Ticket ticket;
    ~Forget() { flight->Forget(ticket); }
  } forget{flight, ticket};
  if (ticket != 0) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!flight->Landed()) co_return std::nullopt;
  const platform::Error& err = flight->error();
  if (err) {
    if (err == platform::sql::CancelledError || err == Abandoned()) co_return std::nullopt;
    co_return platform::Fail(err);
  }
  const auto* value = std::any_cast<std::shared_ptr<const T>>(&flight->value());
  if (!value || !*value) co_return std::nullopt;
  kept = flight->kept() && flight->gen() == gen;
  co_return *value;
}

// Lands the builder's flight on every path out of its build: the outcome
// when there is one, Abandoned() otherwise. The flight leaves the key first,
// so a request that misses after the landing builds anew.
class Landing {
 public:
  Landing(interfaces::ICache& cache, std::string_view key,
          std::shared_ptr<interfaces::ICache::Flight> flight)
      : cache_(cache), key_(key), flight_(std::move(flight)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() { Land({}, Abandoned(), false); }

  void Land(std::any value, platform::Error err, bool kept) {
    if (!flight_) return;
    cache_.Leave(key_, flight_);
    flight_->Land(std::move(value), std::move(err), kept);
    flight_.reset();
  }

 private:
  interfaces::ICache& cache_;
  std::string key_;
  std::shared_ptr<interfaces::ICache::Flight> flight_;
};

}  // namespace detail

// The miss path, at the generation `gen` the caller noted before its lookup
// (and so before the store is read: a flush from there on means the rows
// read may be older than the change that flushed): `build` (a function
// returning an awaitable of Result<Built<T>>) makes the value, which is
// stored under `key` when it may be kept and no flush of the cache came
// since `gen`; `kept` tells whether it was. A build that a flush overtook
// still answers its own request; the next request builds again. Failures
// are returned unchanged and nothing is stored.
//
// Concurrent misses of one key share one build: the first request to miss
// builds, and the others that miss it at the same generation (or at an
// earlier one) wait, at most `wait`, for its outcome and answer from it,
// failures included: every answer is one its request could have built
// itself, since the builder read the store after every change the waiter
// could have seen. A waiter's `kept` is true only when the builder stored
// the value at the waiter's own generation. A waiter whose builder's request
// was cancelled, whose build was abandoned or whose time is up builds on
// its own, unshared. A request that misses after a flush the builder's
// reads may predate never joins that build; the flush rule above decides
// what is stored.
template <class T, class Build>
boost::asio::awaitable<platform::Result<std::shared_ptr<const T>>> BuildAndKeepAt(
    interfaces::ICache& cache, std::string key, interfaces::ICache::Gen gen, Build build,
    bool& kept, std::chrono::milliseconds wait = kSharedBuildWait) {
  kept = false;
  auto mine = std::make_shared<interfaces::ICache::Flight>(gen);
  if (auto ahead = cache.Board(key, mine)) {
    if (auto shared = co_await detail::Await<T>(ahead, gen, wait, kept)) {
      co_return std::move(*shared);
    }
    co_return co_await detail::BuildOnce<T>(cache, std::move(key), build, gen, kept);
  }
  detail::Landing landing(cache, key, std::move(mine));
  auto result = co_await detail::BuildOnce<T>(cache, std::move(key), build, gen, kept);
  if (result) {
    landing.Land(*result, platform::Error(), kept);
  } else {
    landing.Land({}, result.error(), false);
  }
  co_return result;
}

// The miss path with the generation noted here.
template <class T, class Build>
boost::asio::awaitable<platform::Result<std::shared_ptr<const T>>> BuildAndKeep(
    interfaces::ICache& cache, std::string key, Build build,
    std::chrono::milliseconds wait = kSharedBuildWait) {
  bool kept = false;
  co_return co_await BuildAndKeepAt<T>(cache, std::move(key), cache.Generation(), std::move(build),
                                       kept, wait);
}

}  // namespace quillmere::cache
