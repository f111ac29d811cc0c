// The search service: the store's reads, the maintenance loop that builds
// and updates the index one step at a time, and the query pool.

#include "internal/services/search/search.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/helpers/datetime.hpp"
#include "platform/core/cpus.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::search {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::Error;
using platform::Fail;
using Clock = std::chrono::steady_clock;

namespace {

// What readers see: the articles the public pages show, those whose
// publication time has come by the first argument (ShownUntil).
#define QM_SHOWN "a.is_active = 1 AND a.publish_time <= ?"

// An article's tags as one text: name and address split by U+001F, tags by
// U+001E, in name order.
#define QM_TAGS                                                                                 \
  "COALESCE((SELECT GROUP_CONCAT(CONCAT(t.tag, CHAR(31 USING utf8mb4), t.url) ORDER BY t.tag, " \
  "t.id SEPARATOR '\x1e') FROM article_tag x JOIN tag t ON t.id = x.tag_id "                    \
  "WHERE x.article_id = a.id), '')"

#define QM_COLUMNS                                                                  \
  "a.id, a.url, a.title, a.publish_time, COALESCE(a.preview_text, '') AS preview, " \
  "a.text, " QM_TAGS " AS tags"

// The fingerprint of a row: anything the index takes from it changes it.
#define QM_FINGERPRINT \
  "MD5(CONCAT_WS(CHAR(29 USING utf8mb4), url, title, publish_time, preview, text, tags))"

// A build reads the articles in batches by ID, so no statement holds the
// whole blog's text at once.
constexpr std::string_view kBatch =
    "SELECT id, url, title, publish_time, preview, text, tags, " QM_FINGERPRINT
    " FROM (SELECT " QM_COLUMNS " FROM article a WHERE " QM_SHOWN
    " AND a.id > ? ORDER BY a.id LIMIT 500) s";
constexpr std::string_view kAllFingerprints =
    "SELECT id, " QM_FINGERPRINT " FROM (SELECT " QM_COLUMNS " FROM article a WHERE " QM_SHOWN
    ") s";
constexpr std::string_view kSomePrefix =
    "SELECT id, url, title, publish_time, preview, text, tags, " QM_FINGERPRINT
    " FROM (SELECT " QM_COLUMNS " FROM article a WHERE " QM_SHOWN " AND a.id IN (";
constexpr std::string_view kSomeSuffix = ")) s";
// Rows read by ID at once after a change.
constexpr std::size_t kIdsPerRead = 100;

std::vector<Tag> SplitTags(std::string_view s) {
  std::vector<Tag> tags;
  while (!s.empty()) {
    std::size_t end = s.find('\x1e');
    std::string_view one = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    std::size_t mid = one.find('\x1f');
    if (mid == std::string_view::npos) continue;
    tags.push_back(Tag{std::string(one.substr(0, mid)), std::string(one.substr(mid + 1))});
  }
  return tags;
}

Error ScanSources(platform::sql::Rows& rows, std::vector<Source>& out) {
  while (rows.Next()) {
    Source a;
    std::string tags;
    if (Error err = rows.Scan({&a.id, &a.url, &a.title, &a.publish_time, &a.preview_text, &a.text,
                               &tags, &a.fingerprint})) {
      return err;
    }
    a.tags = SplitTags(tags);
    out.push_back(std::move(a));
  }
  return rows.Err();
}

}  // namespace

platform::Result<bool> Enabled(const interfaces::IEnv& env) {
  std::string_view v = platform::text::TrimSpace(env.GetSearch());
  if (v.empty() || v == "off") return false;
  if (v == "on") return true;
  return Fail(Error("SEARCH \"" + std::string(v) + "\": use on or off"));
}

fs::path Dir(const interfaces::IEnv& env) {
  std::string_view v = platform::text::TrimSpace(env.GetSearchDir());
  return fs::path(v.empty() ? kDefaultDir : v);
}

struct Service::Impl {
  Impl(fs::path dir, platform::sql::DB& database, AlertFn alert_fn, bool scheduled_publishing)
      : folder(std::move(dir)),
        db(database),
        alert(std::move(alert_fn)),
        scheduled(scheduled_publishing),
        pool(std::clamp<unsigned>(platform::UsableCpus(), 2, 8)),
        work(io.get_executor()) {}

  Folder folder;
  platform::sql::DB& db;
  AlertFn alert;
  // With scheduled publishing an article is shown from its publication
  // time on; without it, whatever its date.
  bool scheduled;

  std::string ShownUntil() const {
    return scheduled ? helpers::LocalNow() : std::string("9999-12-31 23:59:59");
  }

  // --- readers: the query pool's threads.
  asio::thread_pool pool;
  std::atomic<std::size_t> queries{0};  // waiting or running
  std::mutex mu;                        // guards current, version and readers
  fs::path current;                     // the index in use; empty for none
  std::uint64_t version = 0;            // advanced by every commit and swap
  struct Reader {
    fs::path path;
    std::uint64_t version = 0;
    std::optional<Xapian::Database> db;
    Xapian::Stem stemmer = CachingStemmer();
  };
  std::vector<std::unique_ptr<Reader>> idle_readers;

  // --- the maintenance loop: builds and updates, one at a time, on its own
  // thread; everything below is touched on that thread only.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::map<std::int64_t, std::string> indexed;  // fingerprints of `current`
  bool build_wanted = false;
  std::uint64_t requested = 0;  // refreshes asked for
  std::uint64_t done = 0;       // refreshes answered
  Error last_error;
  bool running = false;
  bool failing = false;
  std::atomic<bool> stopping{false};
  std::vector<asio::steady_timer*> waiters;

  platform::Result<Results> RunQuery(const ReaderQuery& q, std::size_t first, std::size_t count) {
    std::unique_ptr<Reader> r;
    fs::path path;
    std::uint64_t v = 0;
    {
      std::lock_guard lock(mu);
      if (current.empty()) return Fail(NoIndexError);
      path = current;
      v = version;
      if (!idle_readers.empty()) {
        r = std::move(idle_readers.back());
        idle_readers.pop_back();
      }
    }
    if (!r) r = std::make_unique<Reader>();
    // The index holds the articles already due (the schedule's watcher
    // refreshes it when one comes due); the query filters by the time as
    // well, so an article is never a result before its time, however late
    // or early that refresh runs.
    const std::string due_by = scheduled ? helpers::LocalNow() : std::string();
    platform::Result<Results> out = Fail(NoIndexError);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!r->db || r->path != path) {
          r->db.emplace(path.string());
          r->path = path;
        } else if (r->version != v || attempt > 0) {
          r->db->reopen();
        }
        r->version = v;
        out = Run(*r->db, q, first, count, kMatchLimitSeconds, r->stemmer, due_by);
      } catch (const Xapian::Error& e) {
        out = Fail(Error("search: " + e.get_description()));
        r->db.reset();
        continue;
      }
      // A commit between opening and reading: read again from the new one.
      if (!out && out.error().Text().find("DatabaseModified") != std::string::npos) continue;
      break;
    }
    std::lock_guard lock(mu);
    idle_readers.push_back(std::move(r));
    return out;
  }

  // --- maintenance.

  void Publish(fs::path path) {
    std::lock_guard lock(mu);
    current = std::move(path);
    ++version;
  }

  void Failed(const Error& err) {
    if (stopping.load()) return;
    platform::Log(err.Text());
    if (!failing && alert) {
      asio::co_spawn(io, alert("Поиск: индекс не обновлён: " + err.Text()), asio::detached);
    }
    failing = true;
  }

  // The index's reads may come from a replica (DB_REPLICAS): the store
  // answers them only from one that has applied every change this
  // instance has been told of (the refresh after a change runs after that),
  // from the primary otherwise.
  static platform::Context Reads() { return platform::Context().WithReplicaReads(); }

  asio::awaitable<Error> Build() {
    const Clock::time_point began = Clock::now();
    auto builder = Builder::Begin(folder);
    if (!builder) co_return builder.error();
    std::map<std::int64_t, std::string> fingerprints;
    std::int64_t after = 0;
    for (;;) {
      std::vector<platform::sql::Arg> args;
      args.emplace_back(ShownUntil());
      args.emplace_back(static_cast<long long>(after));
      auto rows = co_await db.Query(Reads(), kBatch, std::move(args));
      if (!rows) co_return rows.error();
      std::vector<Source> batch;
      if (Error err = ScanSources(*rows, batch)) co_return err;
      if (batch.empty()) break;
      if (stopping.load()) co_return Error("search: stopped during a build");
      for (const Source& a : batch) {
        if (Error err = builder->Add(a)) co_return err;
        fingerprints[a.id] = a.fingerprint;
        after = a.id;
      }
    }
    fs::path previous;
    {
      std::lock_guard lock(mu);
      previous = current;
    }
    auto path = builder->Finish();
    if (!path) co_return path.error();
    const std::size_t articles = fingerprints.size();
    indexed = std::move(fingerprints);
    Publish(*path);
    platform::Log(fmt::format(
        "search: index of {} articles built in {} ms", articles,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
    // The index before stays for the queries still reading it; the one
    // before that goes.
    (void)folder.Tidy(previous);
    co_return Error();
  }

  asio::awaitable<Error> Sync() {
    fs::path path;
    {
      std::lock_guard lock(mu);
      path = current;
    }
    if (path.empty()) co_return co_await Build();
    std::vector<platform::sql::Arg> until;
    until.emplace_back(ShownUntil());
    auto rows = co_await db.Query(Reads(), kAllFingerprints, std::move(until));
    if (!rows) co_return rows.error();
    std::map<std::int64_t, std::string> now;
    while (rows->Next()) {
      std::int64_t id = 0;
      std::string fp;
      if (Error err = rows->Scan({&id, &fp})) co_return err;
      now.emplace(id, std::move(fp));
    }
    std::vector<std::int64_t> wanted, removed;
    for (const auto& [id, fp] : now) {
      auto it = indexed.find(id);
      if (it == indexed.end() || it->second != fp) wanted.push_back(id);
    }
    for (const auto& [id, fp] : indexed) {
      if (!now.contains(id)) removed.push_back(id);
    }
    if (wanted.empty() && removed.empty()) co_return Error();
    std::vector<Source> changed;
    for (std::size_t i = 0; i < wanted.size(); i += kIdsPerRead) {
      std::string sql(kSomePrefix);
      std::vector<platform::sql::Arg> args;
      args.emplace_back(ShownUntil());
      for (std::size_t k = i; k < std::min(wanted.size(), i + kIdsPerRead); ++k) {
        sql += k == i ? "?" : ", ?";
        args.emplace_back(static_cast<long long>(wanted[k]));
      }
      sql += kSomeSuffix;
      auto some = co_await db.Query(Reads(), sql, std::move(args));
      if (!some) co_return some.error();
      if (Error err = ScanSources(*some, changed)) co_return err;
    }
    // A row hidden or gone between the two reads is removed now; the next
    // refresh sees it as it then is.
    std::map<std::int64_t, std::string> got;
    for (const Source& a : changed) got[a.id] = a.fingerprint;
    for (std::int64_t id : wanted) {
      if (!got.contains(id) && indexed.contains(id)) removed.push_back(id);
    }
    if (Error err = Update(path, changed, removed)) co_return err;
    for (std::int64_t id : removed) indexed.erase(id);
    for (auto& [id, fp] : got) indexed[id] = fp;
    Publish(path);
    co_return Error();
  }

  // The loop that answers the refreshes: one build or update at a time,
  // each covering every request made before it began.
  asio::awaitable<void> Work() {
    while (done < requested && !stopping.load()) {
      const std::uint64_t target = requested;
      const bool build = build_wanted;
      build_wanted = false;
      Error err;
      try {
        // GCC 12 frees a co_await's result twice inside a conditional
        // expression: one statement each.
        if (build) {
          err = co_await Build();
        } else {
          err = co_await Sync();
        }
      } catch (const std::exception& e) {
        err = Error(std::string("search: ") + e.what());
      }
      if (err) {
        Failed(err);
        // An update that failed is tried as a whole build next time.
        if (!build) build_wanted = true;
      } else {
        failing = false;
      }
      last_error = err;
      done = target;
      for (asio::steady_timer* w : waiters) w->cancel();
    }
    running = false;
  }

  // On the maintenance thread: asks for a refresh (a build when `build`).
  std::uint64_t Ask(bool build) {
    if (build) build_wanted = true;
    const std::uint64_t ticket = ++requested;
    if (!running) {
      running = true;
      asio::co_spawn(io, Work(), asio::detached);
    }
    return ticket;
  }

  // On the maintenance thread: waits for `ticket` until `deadline`.
  asio::awaitable<Error> Await(std::uint64_t ticket, Clock::time_point deadline) {
    asio::steady_timer timer(io);
    waiters.push_back(&timer);
    while (done < ticket && Clock::now() < deadline) {
      timer.expires_at(deadline);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::erase(waiters, &timer);
    if (done < ticket) co_return Error("search: the index is still being updated");
    co_return last_error;
  }
};

platform::Result<std::unique_ptr<Service>> Service::Start(fs::path dir, platform::sql::DB& db,
                                                          AlertFn alert, bool scheduled) {
  auto impl = std::make_shared<Impl>(std::move(dir), db, std::move(alert), scheduled);
  if (Error err = impl->folder.Tidy()) return Fail(err);
  const fs::path current = impl->folder.Current();
  bool opened = false;
  if (!current.empty()) {
    auto fingerprints = Fingerprints(current);
    if (fingerprints) {
      impl->indexed = std::move(*fingerprints);
      impl->Publish(current);
      opened = true;
    } else {
      platform::Log(fingerprints.error().Text() + "; building a new index");
    }
  }
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  std::unique_ptr<Service> service(new Service(impl));
  if (opened) {
    // Served as it is while the new one is built.
    asio::post(impl->io, [i = impl.get()] { i->Ask(true); });
    return service;
  }
  auto built = asio::co_spawn(
      impl->io,
      [i = impl.get()]() -> asio::awaitable<Error> {
        co_return co_await i->Await(i->Ask(true), Clock::time_point::max());
      },
      asio::use_future);
  if (Error err = built.get()) platform::Log("search: serving no index until a build succeeds");
  return service;
}

Service::~Service() {
  // Stops the maintenance loop (a build in its middle is abandoned) and
  // then the readers.
  // A statement on its way comes back to the loop, so the loop runs until
  // the work it has is done; a build stops after its current batch.
  impl_->stopping.store(true);
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.join();
}

asio::awaitable<platform::Result<Results>> Service::Find(ReaderQuery q, std::size_t first,
                                                         std::size_t count) const {
  Impl& impl = *impl_;
  if (impl.queries.fetch_add(1) >= kMaxQueries) {
    impl.queries.fetch_sub(1);
    co_return Fail(BusyError);
  }
  // The slot is given back however the query ends, an exception included.
  struct Slot {
    std::atomic<std::size_t>& queries;
    ~Slot() { queries.fetch_sub(1); }
  } slot{impl.queries};
  const Clock::time_point deadline = Clock::now() + kQueueWait;
  // The pool's thread runs the query; the caller resumes on its own loop.
  auto result = co_await asio::co_spawn(
      impl.pool,
      [&impl, &q, first, count, deadline]() -> asio::awaitable<platform::Result<Results>> {
        // A query that waited too long for a thread is not run at all.
        if (Clock::now() > deadline) co_return Fail(BusyError);
        co_return impl.RunQuery(q, first, count);
      },
      asio::use_awaitable);
  co_return result;
}

asio::awaitable<Error> Service::Refresh(platform::Context) const {
  Impl* impl = impl_.get();
  const Clock::time_point deadline = Clock::now() + kRefreshWait;
  co_return co_await asio::co_spawn(
      impl->io,
      [impl, deadline]() -> asio::awaitable<Error> {
        co_return co_await impl->Await(impl->Ask(false), deadline);
      },
      asio::use_awaitable);
}

void Service::RefreshSoon() const {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Ask(false); });
}

Error Service::WaitIdle() const {
  Impl* impl = impl_.get();
  return asio::co_spawn(
             impl->io,
             [impl]() -> asio::awaitable<Error> {
               co_return co_await impl->Await(impl->requested, Clock::time_point::max());
             },
             asio::use_future)
      .get();
}

}  // namespace quillmere::search
