#include "internal/services/cachesync/cachesync.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
  // it here.
  ~Sync() override {
    io_.stop();
    thread_.join();
  }

  asio::awaitable<Error> Publish(platform::Context ctx) const override {
    auto r = co_await db_.Exec(ctx, kIncrement);
    co_return r ? Error() : r.error();
  }

 private:
  asio::awaitable<void> Watch() {
    asio::steady_timer timer(io_);
    bool failing = false;
    for (;;) {
      timer.expires_after(interval_);
      co_await timer.async_wait(asio::use_awaitable);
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
