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
#include "platform/sql/replicas.hpp"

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

// With replicas, the increment also records the primary's position. It is
// read inside the statement, before the statement's own commit: it covers
// the change that was committed before and everything before that.
constexpr std::string_view kReadWithPosition =
    "SELECT generation, gtid FROM cache_generation WHERE id = 1";
constexpr std::string_view kIncrementWithPosition =
    "INSERT INTO cache_generation (id, generation, gtid) "
    "VALUES (1, CAST(UNIX_TIMESTAMP(NOW(6)) * 1000000 AS SIGNED), @@gtid_binlog_pos) "
    "ON DUPLICATE KEY UPDATE generation = generation + 1, gtid = @@gtid_binlog_pos";
constexpr std::string_view kAddPosition =
    "ALTER TABLE cache_generation ADD COLUMN IF NOT EXISTS gtid VARCHAR(1024) NOT NULL DEFAULT ''";

struct Generation {
  std::int64_t number = 0;
  std::string position;  // the primary's GTID position, with replicas
};

// The generation, 0 while the table has no row yet.
asio::awaitable<platform::Result<Generation>> ReadGeneration(platform::sql::DB& db,
                                                             bool with_position) {
  platform::sql::Row row =
      co_await db.QueryRow(platform::Context(), with_position ? kReadWithPosition : kRead);
  Generation g;
  Error err = with_position ? row.Scan({&g.number, &g.position}) : row.Scan({&g.number});
  if (err == platform::sql::NoRowsError) co_return Generation{};
  if (err) co_return Fail(err);
  co_return g;
}

class Sync final : public interfaces::ICacheSync {
 public:
  Sync(platform::sql::DB& db, interfaces::ICache& cache, std::int64_t seen,
       std::chrono::milliseconds interval, platform::sql::Replicas* replicas,
       std::function<void()> on_change)
      : db_(db),
        cache_(cache),
        seen_(seen),
        interval_(interval),
        replicas_(replicas),
        on_change_(std::move(on_change)) {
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
    auto r = co_await db_.Exec(ctx.WithoutReplicaReads(),
                               replicas_ ? kIncrementWithPosition : kIncrement);
    co_return r ? Error() : r.error();
  }

 private:
  asio::awaitable<void> Watch() {
    bool failing = false;
    while (!stopping_.load()) {
      timer_.expires_after(interval_);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_.load()) break;
      auto generation = co_await ReadGeneration(db_, replicas_ != nullptr);
      if (!generation) {
        // One line per outage; the cache keeps serving meanwhile.
        if (!failing) platform::Log("cache sync: " + generation.error().Text());
        failing = true;
        continue;
      }
      failing = false;
      if (generation->number != seen_) {
        seen_ = generation->number;
        // The replicas first: once the cache is empty, readers build the
        // new generation's pages, and none may come from a replica that has
        // not applied the change yet.
        if (replicas_) replicas_->Require(std::move(generation->position));
        cache_.FlushAll();
        if (on_change_) on_change_();
      }
    }
  }

  platform::sql::DB& db_;
  interfaces::ICache& cache_;
  std::int64_t seen_;
  std::chrono::milliseconds interval_;
  platform::sql::Replicas* replicas_;
  std::function<void()> on_change_;
  asio::io_context io_;
  asio::steady_timer timer_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(
    const interfaces::IEnv& env, platform::sql::DB& db, interfaces::ICache& cache,
    std::chrono::milliseconds poll_interval, platform::sql::Replicas* replicas,
    std::function<void()> on_change) {
  std::string_view mode = platform::text::TrimSpace(env.GetCacheSync());
  if (mode.empty() || mode == "off") return std::unique_ptr<interfaces::ICacheSync>();
  if (mode != "db") {
    return Fail(Error("CACHE_SYNC \"" + std::string(mode) + "\": use db, or leave it empty"));
  }
  // The first read runs before any event loop does, on a loop of its own.
  asio::io_context io;
  std::optional<platform::Result<Generation>> first;
  auto start = [&db, replicas]() -> asio::awaitable<platform::Result<Generation>> {
    if (replicas) {
      auto added = co_await db.Exec(platform::Context(), kAddPosition);
      if (!added) co_return Fail(added.error());
    }
    co_return co_await ReadGeneration(db, replicas != nullptr);
  };
  asio::co_spawn(io, start(), [&](std::exception_ptr e, platform::Result<Generation> r) {
    first = e ? Fail(Error("cache_generation: unexpected failure")) : std::move(r);
  });
  io.run();
  if (!*first) return Fail(Error("cache_generation: " + first->error().Text()));
  return std::unique_ptr<interfaces::ICacheSync>(std::make_unique<Sync>(
      db, cache, (*first)->number, poll_interval, replicas, std::move(on_change)));
}

}  // namespace quillmere::cachesync
