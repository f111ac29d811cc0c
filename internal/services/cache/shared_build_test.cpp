#include "internal/services/cache/shared_build.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/services/cache/testing/watched_cache.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::cache {
namespace {

using platform::Error;
using platform::Fail;
using testing::WatchedCache;

// Runs a miss path on an event loop of its own: the value, the error's
// text, or "thrown".
std::string RunBuild(
    boost::asio::awaitable<platform::Result<std::shared_ptr<const std::string>>> a) {
  boost::asio::io_context io;
  std::string out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, auto r) {
    out = e ? "thrown" : r ? **r : r.error().Text();
  });
  io.run();
  return out;
}

// A waiter takes the builder's value; it counts as kept (so the page gets
// the cache's validators at the waiter's generation) only when the builder
// stored it at that very generation, as the waiter's own build would have.
TEST(BuildAndKeep, AWaitersValueCountsAsKeptOnlyAtItsOwnGeneration) {
  using Result = platform::Result<Built<std::string>>;
  struct Case {
    const char* name;
    bool keep;          // the build may be kept
    bool waiter_older;  // the waiter noted its generation before a flush
    bool kept;          // what the waiter is told
  };
  const Case cases[] = {
      {"stored at its generation", true, false, true},
      {"not to be kept", false, false, false},
      {"stored at a later generation", true, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WatchedCache cache;
    const interfaces::ICache::Gen older = cache.Generation();
    if (tc.waiter_older) cache.FlushAll();
    const interfaces::ICache::Gen gen = cache.Generation();
    std::binary_semaphore reached(0), release(0);
    auto held = [&]() -> boost::asio::awaitable<Result> {
      reached.release();
      release.acquire();
      co_return Built<std::string>{"builder's", tc.keep};
    };
    auto own = []() -> boost::asio::awaitable<Result> { co_return Built<std::string>{"own"}; };
    bool builder_kept = false, waiter_kept = true;
    std::string first, second;
    std::thread builder([&] {
      first = RunBuild(BuildAndKeepAt<std::string>(cache, "k", gen, held, builder_kept));
    });
    reached.acquire();
    std::thread waiter([&] {
      second = RunBuild(
          BuildAndKeepAt<std::string>(cache, "k", tc.waiter_older ? older : gen, own, waiter_kept));
    });
    EXPECT_TRUE(cache.joined.try_acquire_for(std::chrono::seconds(10)));
    release.release();
    builder.join();
    waiter.join();
    EXPECT_EQ(first, "builder's");
    EXPECT_EQ(second, "builder's");
    EXPECT_EQ(builder_kept, tc.keep);
    EXPECT_EQ(waiter_kept, tc.kept);
  }
}

// A waiter builds on its own, unshared, when its builder's outcome is not
// one its own request would have had: its time to wait is up, the builder's
// request was cancelled, or the build was abandoned.
TEST(BuildAndKeep, AWaiterBuildsOnItsOwnWhenTheSharedOutcomeIsNotItsOwn) {
  using Result = platform::Result<Built<std::string>>;
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool abandon;  // the builder throws instead of returning
    Error builder_err;
  };
  const Case cases[] = {
      {"time is up", std::chrono::milliseconds(20), false, Error()},
      {"builder cancelled", kSharedBuildWait, false, platform::sql::CancelledError},
      {"build abandoned", kSharedBuildWait, true, Error()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WatchedCache cache;
    std::binary_semaphore reached(0), release(0);
    std::atomic<int> builds{0};
    auto held = [&]() -> boost::asio::awaitable<Result> {
      ++builds;
      reached.release();
      release.acquire();
      if (tc.abandon) throw std::runtime_error("out of memory");
      if (tc.builder_err) co_return Fail(tc.builder_err);
      co_return Built<std::string>{"builder's"};
    };
    auto own = [&]() -> boost::asio::awaitable<Result> {
      ++builds;
      co_return Built<std::string>{"waiter's"};
    };
    std::string first, second;
    std::thread builder([&] { first = RunBuild(BuildAndKeep<std::string>(cache, "k", held)); });
    reached.acquire();
    std::thread waiter(
        [&] { second = RunBuild(BuildAndKeep<std::string>(cache, "k", own, tc.wait)); });
    EXPECT_TRUE(cache.joined.try_acquire_for(std::chrono::seconds(10)));
    if (tc.wait < kSharedBuildWait) waiter.join();  // it gives up while the build is held
    release.release();
    builder.join();
    if (waiter.joinable()) waiter.join();
    EXPECT_EQ(second, "waiter's");
    EXPECT_EQ(builds.load(), 2);
    EXPECT_EQ(first, tc.abandon ? "thrown" : tc.builder_err ? tc.builder_err.Text() : "builder's");
  }
}

}  // namespace
}  // namespace quillmere::cache
