// The flush after a change, and its refresh: the pages the cache holds
// read anew and kept with the flush.

#include "internal/services/handler/flush.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/pages.hpp"
#include "platform/core/log.hpp"
#include "platform/sql/replicas.hpp"

namespace quillmere::handler {

using platform::Context;
using platform::view::Map;

namespace {

// How many article pages a flush's refresh reads at once: the store answers
// each in a round trip, so the refresh waits for several together.
constexpr std::size_t kRefreshLanes = 8;

using Fresh = interfaces::ICache::Entries;

// The slugs of the cache's `keys` that begin with `prefix`.
std::vector<std::string> Slugs(const std::vector<std::string>& keys, std::string_view prefix) {
  std::vector<std::string> slugs;
  for (const std::string& key : keys) {
    if (key.starts_with(prefix)) slugs.push_back(key.substr(prefix.size()));
  }
  return slugs;
}

// A page's data read anew by a flush's refresh, to be kept under `key`.
void Keep(Fresh& fresh, std::string key, Map data) {
  fresh.emplace_back(std::move(key), std::make_shared<const Map>(std::move(data)));
}

// The article pages a flush's refresh reads anew, shared by its lanes (all
// on the one thread of the request's event loop).
struct ArticleRefresh {
  const interfaces::IApp& app;
  Context context;
  std::chrono::steady_clock::time_point until;
  const std::vector<std::string>& slugs;
  const Sidebars& sidebars;
  Fresh& fresh;

  // Lane `lane` reads every kRefreshLanes-th article, from the lane-th on.
  boost::asio::awaitable<void> operator()(std::size_t lane) const { return Lane(*this, lane); }

  static boost::asio::awaitable<void> Lane(const ArticleRefresh& r, std::size_t lane) {
    for (std::size_t i = lane; i < r.slugs.size(); i += kRefreshLanes) {
      if (std::chrono::steady_clock::now() >= r.until) co_return;
      const std::string& slug = r.slugs[i];
      auto stored = co_await r.app.GetArticleRepository().GetByURL(r.context, slug);
      auto shown = Shown(r.app, std::move(stored));
      if (!shown) continue;
      std::string alt = co_await CoverAlt(r.app, r.context, *shown);
      auto page = ArticlePageOf(r.app, std::move(*shown), slug, r.sidebars);
      SetCoverAlt(page, std::move(alt));
      if (page && page->keep) {
        Keep(r.fresh, std::string(kArticlePageKeyPrefix) + slug, std::move(page->data));
      }
    }
  }
};

template <class Lanes, std::size_t... I>
boost::asio::awaitable<void> RunLanes(const Lanes& lanes, std::index_sequence<I...>) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (lanes(I) && ...);
}

}  // namespace

boost::asio::awaitable<Fresh> RebuiltEntries(const interfaces::IApp& app, Context context,
                                             std::chrono::steady_clock::time_point until) {
  std::vector<std::string> keys = app.GetCacheService().Keys();
  auto held = [&keys](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto in_time = [until] { return std::chrono::steady_clock::now() < until; };
  Fresh fresh;
  if (held(kMainPageKey) && in_time()) {
    auto page = co_await BuildMainPage(app, context);
    if (page) Keep(fresh, std::string(kMainPageKey), std::move(page->data));
  }
  // The tag pages, each under its own address (one whose tag has another
  // address now, or none, is dropped).
  for (const std::string& slug : Slugs(keys, kTagPageKeyPrefix)) {
    if (!in_time()) break;
    auto page = co_await BuildTagPage(app, context, slug);
    if (page && page->keep) {
      Keep(fresh, std::string(kTagPageKeyPrefix) + slug, std::move(page->data));
    }
  }
  // The further pages of the lists (PAGE_SIZE), each under its own key; a
  // page that is now past the last is dropped.
  for (const std::string& key : keys) {
    if (!in_time()) break;
    if (key.starts_with(kPagedMainKeyPrefix)) {
      const auto number = PageNumber(std::string_view(key).substr(kPagedMainKeyPrefix.size()));
      if (!number) continue;
      auto page = co_await BuildMainPage(app, context, *number);
      if (page) Keep(fresh, key, std::move(page->data));
    } else if (key.starts_with(kPagedTagKeyPrefix)) {
      const std::string_view rest = std::string_view(key).substr(kPagedTagKeyPrefix.size());
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      const auto number = PageNumber(rest.substr(0, colon));
      if (!number) continue;
      auto page = co_await BuildTagPage(app, context, std::string(rest.substr(colon + 1)), *number);
      if (page && page->keep) Keep(fresh, key, std::move(page->data));
    }
  }
  // The article pages: the sidebars read once, then the articles, several
  // at a time.
  const std::vector<std::string> slugs = Slugs(keys, kArticlePageKeyPrefix);
  if ((slugs.empty() && !held(kSidebarsKey)) || !in_time()) co_return fresh;
  auto sidebars = co_await ReadSidebars(app, context);
  if (!sidebars) co_return fresh;
  auto shared = std::make_shared<const Sidebars>(std::move(*sidebars));
  fresh.emplace_back(std::string(kSidebarsKey), shared);
  ArticleRefresh refresh{app, context, until, slugs, *shared, fresh};
  co_await RunLanes(refresh, std::make_index_sequence<kRefreshLanes>());
  co_return fresh;
}

boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx, Refresh refresh) {
  interfaces::ICache& cache = app.GetCacheService();
  // With replicas, readers of this instance see the change from the moment
  // the cache is emptied: from then on only a replica that has applied the
  // primary's position after the change answers them (the primary until
  // one has). The refresh below reads the primary, as everything under
  // /admin does. Without the position (the primary stopped answering) the
  // replicas must reach whatever the primary has once it answers again.
  if (platform::sql::Replicas* replicas = app.GetReplicas()) {
    auto position = co_await replicas->PrimaryPosition(ctx.Context());
    replicas->Require(position ? std::move(*position) : std::string());
  }
  if (refresh == Refresh::kNone) {
    cache.FlushAll();
  } else {
    // The pages the cache holds are read anew before the flush and stored
    // with it, so readers do not all wait for the store after the change. A
    // flush by anyone else meanwhile drops them (their rows may predate
    // that change).
    const interfaces::ICache::Gen gen = cache.Generation();
    auto fresh = co_await RebuiltEntries(app, ctx.Context(),
                                         std::chrono::steady_clock::now() + kRefreshBudget);
    cache.FlushAllKeeping(std::move(fresh), gen);
  }
  // The search index shows the change before the answer goes out (within
  // its own time limit); a failure to update it is logged and the index
  // tries again at the next change.
  if (const interfaces::ISearch* search = app.GetSearch()) {
    if (platform::Error err = co_await search->Refresh(ctx.Context())) platform::Log(err.Text());
  }
  if (const interfaces::ICacheSync* sync = app.GetCacheSync()) {
    co_return co_await sync->Publish(ctx.Context());
  }
  co_return platform::Error();
}

}  // namespace quillmere::handler
