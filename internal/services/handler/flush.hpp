#pragma once

// The page cache flush after a change to the store, with its refresh of the
// pages the cache holds; every write of the administration goes through
// WriteAndFlush.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/interfaces/app.hpp"
#include "internal/interfaces/cache.hpp"
#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::handler {

// Whether a flush first reads anew the pages the cache holds and keeps them.
enum class Refresh {
  kCachedPages,  // after a change that was stored
  kNone,         // after a failure that may have stored it: the store is in trouble
};

// How long a flush may spend reading the cached pages anew before it empties
// the cache; past it the rest are built again by their readers.
inline constexpr std::chrono::milliseconds kRefreshBudget{1000};

// Empties the page cache after a stored change: this instance's cache, then,
// with CACHE_SYNC=db, every other instance's through the database. With
// Refresh::kCachedPages the pages the cache holds are read anew first and kept
// in the same step. A failure to tell the others is returned (the change itself is
// stored and this instance already shows it).
boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx,
                                                   Refresh refresh = Refresh::kCachedPages);

// What a flush after a change keeps, read anew from the store: every public
// page the cache holds now (the main page first, then the tag pages, then
// the article pages, read a few statements in all, with the sidebars read
// once for all of them), each page only when its build succeeds and may be
// kept, so that a cache nobody reads stays empty. Stored with the flush in
// one step (ICache::FlushAllKeeping), they let readers go on from the cache
// instead of all waiting for the store right after the change. With
// `renderer`, each page's kept answer too (cache::KeptPage: the bytes a
// reader's render gives, their validators, the compressed forms its
// earlier answer had made), so the first readers after the change do not
// make them on the event loops all at once. The CPU work (the article
// pages' data, the answers) runs on the request's event loop in slices
// (loop_slices.hpp): the loop's readers wait behind one slice at most. No
// build, read or page starts after `until`; a page not read anew by then is
// built again by its next reader, and one whose answer is not made by then
// is rendered by it; a slow store delays the flush by at most one
// statement's own time limits beyond it.
boost::asio::awaitable<interfaces::ICache::Entries> RebuiltEntries(
    const interfaces::IApp& app, platform::Context context,
    std::chrono::steady_clock::time_point until,
    std::shared_ptr<const platform::http::Renderer> renderer = nullptr);

namespace detail {
inline const platform::Error& ErrorOf(const platform::Error& e) { return e; }
template <class T>
platform::Error ErrorOf(const platform::Result<T>& r) {
  return r ? platform::Error() : r.error();
}
inline platform::Error AsFailure(platform::Error e, const platform::Error*) { return e; }
template <class T>
platform::Result<T> AsFailure(platform::Error e, const platform::Result<T>*) {
  return platform::Fail(std::move(e));
}
}  // namespace detail

// Runs `write`, a change to the store of any kind (answering Error or
// Result<T>), and empties the page cache after it (with CACHE_SYNC=db,
// every instance's) unless it provably changed nothing. A write that failed
// after its statement went out (the connection lost or killed during or
// after its COMMIT, a time-out waiting for the answer) may have been stored
// all the same, so it empties the cache as a success does: emptying is
// always safe. Only a failure platform::sql::MayHaveChanged clears (the
// server's refusal, a statement never sent) leaves the cache alone; a write
// of several statements therefore runs them in one transaction, so that a
// refusal leaves nothing of it behind. The answer is the write's own; after
// a write that succeeded, a failure to tell the other instances is the
// answer instead (the change is stored and this instance shows it).
//
//   Error err = co_await WriteAndFlush(app, ctx, tags.Update(ctx.Context(), tag));
//
// GCC 12 frees the awaitable twice when it is chosen by a conditional
// expression (`a ? Update(..) : Add(..)`): pass each in a call of its own.
template <class T>
boost::asio::awaitable<T> WriteAndFlush(const interfaces::IApp& app, platform::http::Ctx& ctx,
                                        boost::asio::awaitable<T> write) {
  T written = co_await std::move(write);
  const platform::Error err = detail::ErrorOf(written);
  if (err && !platform::sql::MayHaveChanged(err)) co_return written;
  platform::Error flushed =
      co_await FlushPages(app, ctx, err ? Refresh::kNone : Refresh::kCachedPages);
  if (err || !flushed) co_return written;
  co_return detail::AsFailure(std::move(flushed), static_cast<const T*>(nullptr));
}

}  // namespace quillmere::handler
