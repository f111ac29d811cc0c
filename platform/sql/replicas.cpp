// Read replicas: the choice of the server a read goes to, the background
// checks that decide which replicas are fit, and DB_REPLICAS's parser.

#include "platform/sql/replicas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"

namespace platform::sql {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

bool TimeLeft(const Context& ctx) { return !ctx.HasDeadline() || Clock::now() < ctx.Deadline(); }

constexpr std::string_view kPrimaryPosition = "SELECT @@gtid_binlog_pos";
constexpr std::string_view kWaitFor = "SELECT MASTER_GTID_WAIT(?, ?)";

}  // namespace

Result<std::vector<Config>> ParseReplicaList(std::string_view text, const Config& base) {
  std::vector<Config> out;
  std::string_view rest = text;
  while (!platform::text::TrimSpace(rest).empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = platform::text::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto bad = [&] {
      return Fail(Error(fmt::format("DB_REPLICAS \"{}\": use host:port entries separated by commas",
                                    std::string(text))));
    };
    std::string_view host, port;
    if (item.starts_with('[')) {
      std::size_t close = item.find(']');
      if (close == std::string_view::npos || item.substr(close + 1, 1) != ":") return bad();
      host = item.substr(1, close - 1);
      port = item.substr(close + 2);
    } else {
      std::size_t colon = item.rfind(':');
      if (colon == std::string_view::npos || item.find(':') != colon) return bad();
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    unsigned number = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() ||
        number == 0 || number > 65535) {
      return bad();
    }
    Config c = base;
    c.host = std::string(host);
    c.port = std::string(port);
    out.push_back(std::move(c));
  }
  if (out.empty() && !platform::text::TrimSpace(text).empty()) {
    return Fail(Error("DB_REPLICAS: no replica named"));
  }
  return out;
}

struct Replicas::Impl : std::enable_shared_from_this<Impl> {
  struct Replica {
    std::string address;
    std::shared_ptr<DB> db;
    // Passed the last check: answers, within the lag bound.
    std::atomic<bool> fit{false};
    // Answered the last check at all, whatever its lag.
    std::atomic<bool> answering{false};
    // The epoch whose position it was last seen to have applied.
    std::atomic<std::uint64_t> reached{0};
    std::atomic<std::int64_t> lag_ms{-1};
    std::atomic<std::uint64_t> reads{0};
    mutable std::mutex mu;
    std::string error;  // why it is left out (under mu)
    bool logged_in_use = false;
    bool logged_once = false;
  };

  std::shared_ptr<DB> primary;
  std::vector<std::unique_ptr<Replica>> replicas;
  std::vector<std::shared_ptr<DB>> pools;
  ReplicaOptions options;

  // The epoch advances with every Require; a replica answers reads only
  // once it has applied the position of the current one.
  std::atomic<std::uint64_t> epoch{1};
  std::mutex mu;
  std::string required;  // the position of the current epoch (under mu)
  std::atomic<std::uint64_t> turn{0};
  std::atomic<bool> primary_down{false};
  // How many positions have been required (under mu): each was read from
  // the primary, so it answered then.
  std::uint64_t positions = 0;
  bool primary_logged_down = false;  // check thread only

  asio::io_context io;
  asio::steady_timer timer{io};
  std::atomic<bool> stopping{false};
  std::atomic<bool> again{false};  // a Require came during a check
  std::thread thread;

  Replica* Pick() {
    const std::uint64_t e = epoch.load(std::memory_order_acquire);
    const std::size_t n = replicas.size();
    const std::size_t start = turn.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      Replica* r = replicas[(start + i) % n].get();
      if (r->fit.load(std::memory_order_acquire) &&
          r->reached.load(std::memory_order_acquire) == e) {
        return r;
      }
    }
    return nullptr;
  }

  // A replica that answers, whatever it has applied: for when the primary
  // does not.
  Replica* PickAnswering() {
    const std::size_t n = replicas.size();
    const std::size_t start = turn.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      Replica* r = replicas[(start + i) % n].get();
      if (r->answering.load(std::memory_order_acquire)) return r;
    }
    return nullptr;
  }

  void Mark(Replica& r, bool fit, bool answering, std::int64_t lag, std::string why) {
    r.answering.store(answering, std::memory_order_release);
    r.lag_ms.store(lag, std::memory_order_relaxed);
    r.fit.store(fit, std::memory_order_release);
    std::string line;
    {
      std::lock_guard lock(r.mu);
      r.error = fit ? std::string() : why;
      if (fit != r.logged_in_use || !r.logged_once) {
        line = fit ? fmt::format("replica {}: in use, lag {} ms", r.address, lag)
                   : fmt::format("replica {}: left out: {}", r.address, why);
        r.logged_in_use = fit;
        r.logged_once = true;
      }
    }
    if (!line.empty()) platform::Log(line);
  }

  // A read the replica failed for its connection's sake: it is left out at
  // once; the next check may take it back.
  void LeaveOut(Replica& r, const Error& err) { Mark(r, false, false, -1, err.Text()); }

  // One check of one replica: has it applied `position` within the lag
  // bound?
  asio::awaitable<void> CheckOne(Replica& r, std::string position, std::uint64_t e) {
    const auto started = Clock::now();
    Context ctx = Context().WithDeadline(started + options.max_lag + std::chrono::seconds(2));
    std::string seconds = fmt::format("{:.3f}", options.max_lag.count() / 1000.0);
    std::vector<Arg> args;
    args.emplace_back(position);
    args.emplace_back(seconds);
    // Each awaited in a statement of its own: g++ 12 mishandles an
    // awaitable chosen by a conditional expression.
    Row row;
    if (position.empty()) {
      row = co_await r.db->QueryRow(ctx, "SELECT 0");
    } else {
      row = co_await r.db->QueryRow(ctx, kWaitFor, std::move(args));
    }
    std::string value;
    bool valid = false;
    Error err = row.Scan({Nullable{&value, &valid}});
    const auto lag =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (err) {
      Mark(r, false, false, -1, err.Text());
    } else if (!valid || value != "0") {
      Mark(r, false, true, -1,
           fmt::format("has not applied {} within {} ms", position, options.max_lag.count()));
    } else {
      std::uint64_t seen = r.reached.load(std::memory_order_relaxed);
      while (seen < e && !r.reached.compare_exchange_weak(seen, e)) {
      }
      Mark(r, true, true, lag, {});
    }
  }

  asio::awaitable<void> CheckAll() {
    std::uint64_t e;
    std::uint64_t positions_then;
    std::string position;
    {
      std::lock_guard lock(mu);
      e = epoch.load(std::memory_order_relaxed);
      positions_then = positions;
      position = required;
    }
    // The primary's position now covers every required one; while it does
    // not answer, the replicas are held to the last one required.
    Context ctx = Context().WithDeadline(Clock::now() + options.max_lag + std::chrono::seconds(2));
    Row row = co_await primary->QueryRow(ctx, kPrimaryPosition);
    std::string now;
    if (Error err = row.Scan({&now})) {
      // A position required while this check waited was read from the
      // primary after this check asked it: that answer is the newer news,
      // and the outage it ended stays ended.
      std::lock_guard lock(mu);
      if (positions == positions_then) {
        primary_down.store(IsConnectionFault(err), std::memory_order_release);
      }
      if (!primary_logged_down) platform::Log("primary: " + err.Text());
      primary_logged_down = true;
    } else {
      primary_down.store(false, std::memory_order_release);
      if (primary_logged_down) platform::Log("primary: answers again");
      primary_logged_down = false;
      position = std::move(now);
    }
    // Every replica at once; the check ends when the last has answered.
    auto left = std::make_shared<std::size_t>(replicas.size());
    asio::steady_timer done(io, Clock::time_point::max());
    for (auto& r : replicas) {
      asio::co_spawn(io, CheckOne(*r, position, e), [left, &done](std::exception_ptr) {
        if (--*left == 0) done.cancel();
      });
    }
    if (*left > 0) (void)co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> Watch() {
    auto self = shared_from_this();
    while (!stopping.load()) {
      again.store(false);
      co_await CheckAll();
      if (stopping.load()) break;
      if (again.load()) continue;
      timer.expires_after(options.check_interval);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void Require(std::string position) {
    {
      std::lock_guard lock(mu);
      // A position was just read from the primary, so it answers again:
      // the replicas' data is no longer the newest there is, and reads go
      // by the position again at once. Left to the next check, a page built
      // meanwhile from a replica that has not applied the change (one still
      // reconnecting to the primary) would be kept in the emptied cache.
      if (!position.empty()) {
        primary_down.store(false, std::memory_order_release);
        ++positions;
      }
      required = std::move(position);
      epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    again.store(true);
    asio::post(io, [this] { timer.cancel(); });
  }

  void Stop() {
    stopping.store(true);
    asio::post(io, [this] { timer.cancel(); });
    if (thread.joinable()) thread.join();
  }

  template <class R, class Call>
  asio::awaitable<R> Route(Context ctx, Call call, bool (*ok)(const R&),
                           const Error& (*err)(const R&)) {
    Context direct = ctx.WithoutReplicaReads();
    Replica* r = primary_down.load(std::memory_order_acquire) ? PickAnswering() : Pick();
    if (r != nullptr) {
      R res = co_await call(*r->db, direct);
      if (ok(res) || !IsConnectionFault(err(res)) || !TimeLeft(ctx)) {
        if (ok(res)) r->reads.fetch_add(1, std::memory_order_relaxed);
        co_return res;
      }
      LeaveOut(*r, err(res));
    }
    R res = co_await call(*primary, direct);
    if (ok(res) || !IsConnectionFault(err(res)) || !TimeLeft(ctx)) co_return res;
    if (Replica* any = PickAnswering(); any != nullptr && any != r) {
      R again = co_await call(*any->db, direct);
      if (ok(again)) {
        any->reads.fetch_add(1, std::memory_order_relaxed);
        co_return again;
      }
    }
    co_return res;
  }
};

Replicas::Replicas(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Replicas::~Replicas() {
  impl_->primary->RouteReads(nullptr);
  impl_->Stop();
}

Result<std::shared_ptr<Replicas>> Replicas::Open(std::shared_ptr<DB> primary,
                                                 std::vector<Config> replicas, Timeouts timeouts,
                                                 ReplicaOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->primary = std::move(primary);
  impl->options = options;
  for (Config& c : replicas) {
    std::string address = c.host.find(':') != std::string::npos
                              ? fmt::format("[{}]:{}", c.host, c.port)
                              : fmt::format("{}:{}", c.host, c.port);
    auto db = DB::Open(std::move(c), timeouts);
    if (!db) return Fail(Error("replica " + address + ": " + db.error().Text()));
    auto r = std::make_unique<Impl::Replica>();
    r->address = std::move(address);
    r->db = *db;
    impl->pools.push_back(r->db);
    impl->replicas.push_back(std::move(r));
  }
  std::shared_ptr<Replicas> out(new Replicas(impl));
  if (impl->replicas.empty()) return out;
  asio::co_spawn(impl->io, impl->Watch(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  impl->primary->RouteReads(out.get());
  return out;
}

asio::awaitable<Result<std::string>> Replicas::PrimaryPosition(Context ctx) {
  Row row = co_await impl_->primary->QueryRow(ctx.WithoutReplicaReads(), kPrimaryPosition);
  std::string position;
  if (Error err = row.Scan({&position})) co_return Fail(err);
  co_return position;
}

void Replicas::Require(std::string position) {
  if (impl_->replicas.empty()) return;
  impl_->Require(std::move(position));
}

std::vector<ReplicaStatus> Replicas::Status() const {
  std::vector<ReplicaStatus> out;
  for (const auto& r : impl_->replicas) {
    ReplicaStatus s;
    s.address = r->address;
    s.in_use = r->fit.load() && r->reached.load() == impl_->epoch.load();
    s.lag_ms = r->lag_ms.load();
    s.reads = r->reads.load();
    std::lock_guard lock(r->mu);
    s.error = r->error;
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<std::shared_ptr<DB>>& Replicas::Pools() const { return impl_->pools; }

asio::awaitable<Result<Rows>> Replicas::Query(Context ctx, std::string_view sql,
                                              std::vector<Arg> args) {
  auto call = [sql, &args](DB& db, Context c) -> asio::awaitable<Result<Rows>> {
    std::vector<Arg> copy = args;
    co_return co_await db.Query(c, sql, std::move(copy));
  };
  auto ok = [](const Result<Rows>& r) { return r.has_value(); };
  auto err = [](const Result<Rows>& r) -> const Error& { return r.error(); };
  co_return co_await impl_->Route<Result<Rows>>(ctx, call, +ok, +err);
}

asio::awaitable<Row> Replicas::QueryRow(Context ctx, std::string_view sql, std::vector<Arg> args) {
  auto call = [sql, &args](DB& db, Context c) -> asio::awaitable<Row> {
    std::vector<Arg> copy = args;
    co_return co_await db.QueryRow(c, sql, std::move(copy));
  };
  auto ok = [](const Row& r) { return !r.Err(); };
  auto err = [](const Row& r) -> const Error& { return r.Err(); };
  co_return co_await impl_->Route<Row>(ctx, call, +ok, +err);
}

}  // namespace platform::sql
