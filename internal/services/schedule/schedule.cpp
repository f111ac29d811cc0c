// The watcher of scheduled publication times: one read of the next time,
// a sleep until it (or kRecheck), a flush when it has come.

#include "internal/services/schedule/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "internal/helpers/datetime.hpp"
#include "platform/core/log.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::schedule {
namespace {

namespace asio = boost::asio;
using platform::Error;

// Served by the key article_active_time (is_active, publish_time).
constexpr std::string_view kNext =
    "SELECT MIN(publish_time) FROM article WHERE is_active = 1 AND publish_time > ?";

// Seconds from the local time `now` to the local time `due`, both as the
// store writes them; nullopt when one does not parse.
std::optional<std::int64_t> SecondsUntil(const std::string& now, const std::string& due) {
  auto a = helpers::ParseDateTime(now);
  auto b = helpers::ParseDateTime(due);
  if (!a || !b) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(b->time_since_epoch() -
                                                          a->time_since_epoch())
      .count();
}

// The one nullable column of `row` (kept out of the coroutine: GCC 12
// cannot keep an initializer list's array in a coroutine frame).
Error Scan(platform::sql::Row& row, std::string& text, bool& valid) {
  return row.Scan({platform::sql::Nullable{&text, &valid}});
}

class Watch final : public Watcher {
 public:
  Watch(platform::sql::DB& db, interfaces::ICache& cache, std::chrono::milliseconds recheck,
        std::function<void()> on_due)
      : db_(db), cache_(cache), recheck_(recheck), on_due_(std::move(on_due)) {
    asio::co_spawn(io_, Run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // A read may be on its way through the database's threads: the loop runs
  // until the task has seen the stop and returned.
  ~Watch() override {
    stopping_.store(true);
    asio::post(io_, [this] { timer_.cancel(); });
    thread_.join();
  }

  void Reschedule() override {
    asio::post(io_, [this] {
      poked_ = true;
      timer_.cancel();
    });
  }

 private:
  asio::awaitable<void> Run() {
    bool failing = false;
    // A time that was due at the last read: its flush is owed once it has
    // come, whatever the next read says.
    std::optional<std::string> owed;
    // Every time up to this one has had its flush (or came before the
    // start). A read asks for the times after it, not after the read's own
    // time: one written after the last read whose time has come by this read
    // (set a few seconds ahead, or read late) is owed a flush as well.
    std::string since = helpers::LocalNow();
    while (!stopping_.load()) {
      const std::string now = helpers::LocalNow();
      if (owed && *owed <= now) {
        cache_.FlushAll();
        if (on_due_) on_due_();
        owed.reset();
        since = now;
      }
      std::string next;
      bool valid = false;
      std::vector<platform::sql::Arg> args;
      args.emplace_back(since);
      platform::sql::Row row = co_await db_.QueryRow(platform::Context(), kNext, std::move(args));
      Error err = Scan(row, next, valid);
      std::chrono::milliseconds wait = recheck_;
      if (err) {
        if (!failing) platform::Log("scheduled publishing: " + err.Text());
        failing = true;
      } else if (valid && next <= now) {
        // Come since the last read without a flush: owed now; the read after
        // it finds the next time to come.
        failing = false;
        owed = next;
        continue;
      } else {
        failing = false;
        if (valid) {
          owed = next;
          if (auto s = SecondsUntil(now, next)) {
            // Woken a little after the time, never before it.
            wait = std::min<std::chrono::milliseconds>(
                wait, std::chrono::seconds(*s) + std::chrono::milliseconds(200));
          }
        }
      }
      if (stopping_.load()) break;
      // Asked to read again while the read was on its way: it may have
      // missed what the asker wrote, so read once more before waiting.
      if (poked_) {
        poked_ = false;
        continue;
      }
      timer_.expires_after(wait);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  platform::sql::DB& db_;
  interfaces::ICache& cache_;
  std::chrono::milliseconds recheck_;
  std::function<void()> on_due_;
  asio::io_context io_;
  asio::steady_timer timer_{io_};
  bool poked_ = false;  // on the loop's thread only
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> Start(platform::sql::DB& db, interfaces::ICache& cache,
                               std::chrono::milliseconds recheck, std::function<void()> on_due) {
  return std::make_unique<Watch>(db, cache, recheck, std::move(on_due));
}

}  // namespace quillmere::schedule
