#pragma once

// The search over the articles readers see (SEARCH=on): a Xapian index in
// SEARCH_DIR, built from the store at start into a fresh folder and swapped
// in whole, brought up to the store after every change made through the
// administration area and, with CACHE_SYNC=db, after every change another
// instance announces. Queries run on a small pool of their own, never on an
// event loop, each within a time limit. Without the setting nothing of this
// exists.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/app.hpp"
#include "internal/interfaces/env.hpp"
#include "internal/interfaces/search.hpp"
#include "internal/services/search/index.hpp"
#include "internal/services/search/query.hpp"
#include "platform/core/result.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::search {

// SEARCH_DIR when unset: the project's var/search, relative to the working
// directory (cmd/app) like every other path of the server.
inline constexpr std::string_view kDefaultDir = "../../var/search";

// Results on one page.
inline constexpr std::size_t kPageSize = 10;
// The deepest page answered (a deeper one costs the index more and no
// reader reads it).
inline constexpr std::size_t kMaxPage = 100;

// A query's limits: how long it may wait for one of the pool's threads and
// how long Xapian may spend matching (it then answers with what it ranked).
inline constexpr std::chrono::milliseconds kQueueWait{1000};
inline constexpr double kMatchLimitSeconds = 0.5;
// Queries waiting or running at once; one more is refused as busy.
inline constexpr std::size_t kMaxQueries = 256;
// How long a change through the administration area waits for the index to
// show it.
inline constexpr std::chrono::milliseconds kRefreshWait{3000};

// The errors of Find: the service is busy (503), or has no index yet.
inline const platform::Error BusyError{std::string("search: too many queries at once")};
inline const platform::Error NoIndexError{std::string("search: no index yet")};

// SEARCH: false for empty or "off", true for "on" (blanks around the value
// aside); any other value is an error naming the key, which stops the start.
platform::Result<bool> Enabled(const interfaces::IEnv& env);

// The index folder: SEARCH_DIR, or kDefaultDir when it is empty.
std::filesystem::path Dir(const interfaces::IEnv& env);

// What the service is told when a build fails, once per run of failures
// (the administrator's alert mail).
using AlertFn = std::function<boost::asio::awaitable<void>(std::string text)>;

class Service final : public interfaces::ISearch {
 public:
  // Opens the index in `dir` and starts the service's threads. Leftovers of
  // builds that never finished are removed first. An index that opens is
  // served at once while a new one is built from the store beside it; when
  // none opens, one is built before this returns (a failed build leaves the
  // service without an index: queries answer NoIndexError until a later
  // refresh builds one, and `alert` is told). With `scheduled` (the editor's
  // scheduled publishing) an article is found only from its publication
  // time on; a refresh at that time brings it in.
  static platform::Result<std::unique_ptr<Service>> Start(std::filesystem::path dir,
                                                          platform::sql::DB& db, AlertFn alert,
                                                          bool scheduled = false);
  ~Service() override;

  // Runs `q` and answers results `first` to `first + count`.
  boost::asio::awaitable<platform::Result<Results>> Find(ReaderQuery q, std::size_t first,
                                                         std::size_t count) const;

  boost::asio::awaitable<platform::Error> Refresh(platform::Context ctx) const override;
  void RefreshSoon() const override;
  platform::http::Handler PageHandler(const interfaces::IApp& app) const override;

  // Waits until every refresh asked for so far is done (tests and the
  // benchmark).
  platform::Error WaitIdle() const;

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::search
