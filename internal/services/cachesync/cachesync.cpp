// CACHE_SYNC=db: a generation counter in the database that every flush
// increments and every instance watches.

#include "internal/services/cachesync/cachesync.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::cachesync {
namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::Fail;

constexpr std::string_view kRead = "SELECT generation FROM cache_generation WHERE id = 1";
// An increment. Should someone have emptied the table by hand, the row comes
// back with a number no counter from 0 has reached (the time in
// microseconds), so no instance can mistake it for one it has already seen.
constexpr std::string_view kIncrement =
    "INSERT INTO cache_generation (id, generation) "
    "VALUES (1, CAST(UNIX_TIMESTAMP(NOW(6)) * 1000000 AS SIGNED)) "
    "ON DUPLICATE KEY UPDATE generation = generation + 1";

// The generation, 0 while the table has no row yet.
asio::awaitable<platform::Result<std::int64_t>> ReadGeneration(platform::sql::DB& db) {
  platform::sql::Row row = co_await db.QueryRow(platform::Context(), kRead);
  std::int64_t generation = 0;
  Error err = row.Scan({&generation});
  if (err == platform::sql::NoRowsError) co_return 0;
  if (err) co_return Fail(err);
  co_return generation;
}

class Sync final : public interfaces::ICacheSync {
 public:
  Sync(platform::sql::DB& db, interfaces::ICache& cache, std::int64_t seen,
       std::chrono::milliseconds interval)
      : db_(db), cache_(cache), seen_(seen), interval_(interval) {
    asio::co_spawn(io_, Watch(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // The task runs for the life of the process; a test that ends sooner stops
  // it here. A read may be on its way through the database's own threads,
  // which come back to this loop when it ends: the loop runs until the task
  // has seen the stop and returned, so nothing comes back to a loop that is
  // gone.
  ~Sync() override {
    stopping_.store(true);
    asio::post(io_, [this] { timer_.cancel(); });
    thread_.join();
  }

  asio::awaitable<Error> Publish(platform::Context ctx) const override {
    auto r = co_await db_.Exec(ctx, kIncrement);
    co_return r ? Error() : r.error();
  }

 private:
  asio::awaitable<void> Watch() {
    bool failing = false;
    while (!stopping_.load()) {
      timer_.expires_after(interval_);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_.load()) break;
      auto generation = co_await ReadGeneration(db_);
      if (!generation) {
        // One line per outage; the cache keeps serving meanwhile.
        if (!failing) platform::Log("cache sync: " + generation.error().Text());
        failing = true;
        continue;
      }
      failing = false;
      if (*generation != seen_) {
        seen_ = *generation;
        cache_.FlushAll();
      }
    }
  }

  platform::sql::DB& db_;
  interfaces::ICache& cache_;
  std::int64_t seen_;
  std::chrono::milliseconds interval_;
  asio::io_context io_;
  asio::steady_timer timer_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(
    const interfaces::IEnv& env, platform::sql::DB& db, interfaces::ICache& cache,
    std::chrono::milliseconds poll_interval) {
  std::string_view mode = platform::text::TrimSpace(env.GetCacheSync());
  if (mode.empty() || mode == "off") return std::unique_ptr<interfaces::ICacheSync>();
  if (mode != "db") {
    return Fail(Error("CACHE_SYNC \"" + std::string(mode) + "\": use db, or leave it empty"));
  }
  // The first read runs before any event loop does, on a loop of its own.
  asio::io_context io;
  std::optional<platform::Result<std::int64_t>> first;
  asio::co_spawn(io, ReadGeneration(db),
                 [&](std::exception_ptr e, platform::Result<std::int64_t> r) {
                   first = e ? Fail(Error("cache_generation: unexpected failure")) : std::move(r);
                 });
  io.run();
  if (!*first) return Fail(Error("cache_generation: " + first->error().Text()));
  return std::unique_ptr<interfaces::ICacheSync>(
      std::make_unique<Sync>(db, cache, **first, poll_interval));
}

}  // namespace quillmere::cachesync
