// The flush after a change, and its refresh: the pages the cache holds
// read anew and kept with the flush.

#include "internal/services/handler/flush.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/repositories/repositories.hpp"
#include "internal/services/cache/answers.hpp"
#include "internal/services/cache/shared_build.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/loop_slices.hpp"
#include "internal/services/handler/pages.hpp"
#include "platform/core/log.hpp"
#include "platform/sql/replicas.hpp"

namespace quillmere::handler {

using platform::Context;
using platform::view::Map;

namespace {

// How many statements a flush's refresh has reading the article pages at
// once: each reads up to articleRepository::kURLsPerRead of them.
constexpr std::size_t kRefreshLanes = 4;

using Fresh = interfaces::ICache::Entries;

// The slugs of the cache's `keys` that begin with `prefix`.
std::vector<std::string> Slugs(const std::vector<std::string>& keys, std::string_view prefix) {
  std::vector<std::string> slugs;
  for (const std::string& key : keys) {
    if (key.starts_with(prefix)) slugs.push_back(key.substr(prefix.size()));
  }
  return slugs;
}

// A page read anew by a flush's refresh, to be kept under `key`: its data,
// the template that renders it, and the answer kept for it until now.
struct FreshPage {
  std::string key;
  std::string_view name;
  std::shared_ptr<const Map> data;
  std::shared_ptr<const cache::KeptPage> earlier;
};

// The refresh's pages, kept in the cache's order of entries.
struct Pages {
  const interfaces::ICache& cache;
  std::vector<FreshPage> pages;

  void Keep(std::string key, std::string_view name, Map data) {
    auto earlier =
        cache::CachedAs<cache::KeptPage>(cache, std::string(cache::kKeptKeyPrefix) + key);
    pages.push_back(
        {std::move(key), name, std::make_shared<const Map>(std::move(data)), std::move(earlier)});
  }
};

// The article pages' reads, shared by the refresh's lanes (all on the one
// thread of the request's event loop): lane I reads every kRefreshLanes-th
// part of the slugs.
struct ArticleReads {
  const interfaces::IApp& app;
  Context context;
  std::vector<std::vector<std::string>>& parts;
  std::vector<std::vector<models::Article>>& found;

  boost::asio::awaitable<void> operator()(std::size_t lane) const { return Lane(*this, lane); }

  static boost::asio::awaitable<void> Lane(const ArticleReads& r, std::size_t lane) {
    if (r.parts[lane].empty()) co_return;
    auto read =
        co_await r.app.GetArticleRepository().GetByURLs(r.context, std::move(r.parts[lane]));
    if (read) r.found[lane] = std::move(*read);
  }
};

template <class Lanes, std::size_t... I>
boost::asio::awaitable<void> RunLanes(const Lanes& lanes, std::index_sequence<I...>) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (lanes(I) && ...);
}

// The shown articles of the cached article pages `slugs`, each with the
// slug it is kept under and its cover's description: read in a few
// statements, each found only under its own spelling of its address (the
// page another spelling finds is not kept).
struct ShownArticle {
  std::string slug;
  models::Article article;
  std::string alt;
};
boost::asio::awaitable<std::vector<ShownArticle>> ShownArticles(
    const interfaces::IApp& app, Context context, const std::vector<std::string>& slugs) {
  std::vector<std::vector<std::string>> parts(kRefreshLanes);
  const std::size_t per = repositories::articleRepository::kURLsPerRead;
  for (std::size_t i = 0; i < slugs.size(); ++i)
    parts[(i / per) % kRefreshLanes].push_back(slugs[i]);
  std::vector<std::vector<models::Article>> found(kRefreshLanes);
  ArticleReads reads{app, context, parts, found};
  co_await RunLanes(reads, std::make_index_sequence<kRefreshLanes>());
  std::unordered_map<std::string_view, models::Article*> by_url;
  for (auto& lane : found) {
    for (models::Article& a : lane) by_url.emplace(a.URL, &a);
  }
  std::vector<ShownArticle> shown;
  shown.reserve(slugs.size());
  for (const std::string& slug : slugs) {
    auto it = by_url.find(slug);
    if (it == by_url.end()) continue;
    // Out of the map before its key's text is moved away.
    models::Article* found_article = it->second;
    by_url.erase(it);
    auto article = Shown(app, std::move(*found_article));
    if (!article) continue;
    shown.push_back({slug, std::move(*article), {}});
  }
  for (ShownArticle& s : shown) s.alt = co_await CoverAlt(app, context, s.article);
  co_return shown;
}

// The kept answer of each page: rendered with `renderer` as a reader's
// request renders it, hashed and dated as CachedPage keeps it, with the
// compressed forms and files its earlier answer had made; each begun by
// `until`. A page whose render fails keeps its data alone (its reader
// renders it and meets the failure).
boost::asio::awaitable<void> KeepAnswers(const std::vector<FreshPage>& pages,
                                         const platform::http::Renderer& renderer,
                                         std::chrono::steady_clock::time_point until,
                                         Fresh& fresh) {
  LoopSlices slices;
  for (const FreshPage& page : pages) {
    if (std::chrono::steady_clock::now() >= until) break;
    const int year = cache::ShownYear();
    std::string bytes;
    if (!renderer.Render(bytes, page.name, platform::view::Value(page.data), "_layout")) {
      auto answer = std::make_shared<const cache::KeptPage>(
          year, std::move(bytes),
          [&page](std::string_view tag) { return cache::DateOf(page.key, tag); });
      if (page.earlier) answer->answer.MakeFormsOf(page.earlier->answer);
      fresh.emplace_back(std::string(cache::kKeptKeyPrefix) + page.key, std::move(answer));
    }
    co_await slices.Next();
  }
}

// The article pages' data, made from the shown articles, each begun by
// `until`.
boost::asio::awaitable<void> ArticlePages(const interfaces::IApp& app,
                                          std::vector<ShownArticle> shown, const Sidebars& sidebars,
                                          Pages& pages,
                                          std::chrono::steady_clock::time_point until) {
  LoopSlices slices;
  for (ShownArticle& a : shown) {
    if (std::chrono::steady_clock::now() >= until) break;
    auto page = ArticlePageOf(app, std::move(a.article), a.slug, sidebars);
    SetCoverAlt(page, std::move(a.alt));
    if (page && page->keep) {
      pages.Keep(std::string(kArticlePageKeyPrefix) + a.slug, "article", std::move(page->data));
    }
    co_await slices.Next();
  }
}

}  // namespace

boost::asio::awaitable<Fresh> RebuiltEntries(
    const interfaces::IApp& app, Context context, std::chrono::steady_clock::time_point until,
    std::shared_ptr<const platform::http::Renderer> renderer) {
  interfaces::ICache& cache = app.GetCacheService();
  std::vector<std::string> keys = cache.Keys();
  auto held = [&keys](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto in_time = [until] { return std::chrono::steady_clock::now() < until; };
  Fresh fresh;
  Pages pages{cache, {}};
  if (held(kMainPageKey) && in_time()) {
    auto page = co_await BuildMainPage(app, context);
    if (page) pages.Keep(std::string(kMainPageKey), "index", std::move(page->data));
  }
  // The tag pages, each under its own address (one whose tag has another
  // address now, or none, is dropped).
  for (const std::string& slug : Slugs(keys, kTagPageKeyPrefix)) {
    if (!in_time()) break;
    auto page = co_await BuildTagPage(app, context, slug);
    if (page && page->keep) {
      pages.Keep(std::string(kTagPageKeyPrefix) + slug, "tag", std::move(page->data));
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
      if (page) pages.Keep(key, "index", std::move(page->data));
    } else if (key.starts_with(kPagedTagKeyPrefix)) {
      const std::string_view rest = std::string_view(key).substr(kPagedTagKeyPrefix.size());
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      const auto number = PageNumber(rest.substr(0, colon));
      if (!number) continue;
      auto page = co_await BuildTagPage(app, context, std::string(rest.substr(colon + 1)), *number);
      if (page && page->keep) pages.Keep(key, "tag", std::move(page->data));
    }
  }
  // The article pages: the sidebars read once, then the articles in a few
  // statements; their pages are made on this loop in slices.
  const std::vector<std::string> slugs = Slugs(keys, kArticlePageKeyPrefix);
  if ((!slugs.empty() || held(kSidebarsKey)) && in_time()) {
    if (auto sidebars = co_await ReadSidebars(app, context)) {
      auto shared = std::make_shared<const Sidebars>(std::move(*sidebars));
      fresh.emplace_back(std::string(kSidebarsKey), shared);
      std::vector<ShownArticle> shown;
      if (!slugs.empty() && in_time()) shown = co_await ShownArticles(app, context, slugs);
      co_await ArticlePages(app, std::move(shown), *shared, pages, until);
    }
  }
  if (renderer) co_await KeepAnswers(pages.pages, *renderer, until, fresh);
  for (FreshPage& page : pages.pages) fresh.emplace_back(std::move(page.key), std::move(page.data));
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
    auto fresh = co_await RebuiltEntries(
        app, ctx.Context(), std::chrono::steady_clock::now() + kRefreshBudget, ctx.PageRenderer());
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
