#include "internal/services/handler/handler.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/mapper/mapper.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/editor/markdown.hpp"
#include "internal/services/handler/build_context.hpp"
#include "internal/services/handler/page.hpp"
#include "internal/site/site.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::http::Ctx;
using platform::view::Map;
using platform::view::Value;
using Build = boost::asio::awaitable<Result<BuiltPage>>;

// The site's public address for the absolute links of a page (canonical
// link, link previews), checked once at start.
const std::string& Site(const interfaces::IApp& app) { return app.GetSiteURL(); }

// An image address as link previews need it: absolute. A path on the site
// gets the site's address in front; an http(s) address stays; anything else
// gives no image.
std::string AbsoluteImage(std::string_view site, std::string_view image) {
  if (image.starts_with("/") && !image.starts_with("//")) {
    return std::string(site) + std::string(image);
  }
  if (image.starts_with("https://") || image.starts_with("http://")) return std::string(image);
  return {};
}

// What link previews (Open Graph, Twitter cards) show of an article.
Map ArticlePreviewCard(std::string_view site, const models::Article& a) {
  Map og;
  og["title"] = a.Title;
  const models::NullableString& description =
      a.MetaDescription.Valid && !a.MetaDescription.String.empty() ? a.MetaDescription
                                                                   : a.PreviewText;
  og["description"] = description.Valid ? description.String : std::string();
  og["image"] = a.Image.Valid ? AbsoluteImage(site, a.Image.String) : std::string();
  auto published = site::Rfc3339(a.PublishTime);
  og["publishedTime"] = published ? *published : std::string();
  return og;
}

Build BuildMainPage(const interfaces::IApp& app, Context context) {
  auto previews = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!previews) co_return platform::Fail(previews.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
  if (!articles) co_return platform::Fail(articles.error());
  BuiltPage page;
  Map& map = page.data;
  map["headTitle"] = std::string(site::kSiteTitle);
  map["headDescription"] = "список статей";
  map["headKeywords"] = "Морослав, программист, PHP, Go, Golang, программирование, статьи, блог";
  map["pageTitle"] = "Список статей";
  map["canonicalURL"] = Site(app) + "/";
  map["articles"] = dto::ToValue(*articles);
  co_return page;
}

Build BuildTagPage(const interfaces::IApp& app, Context context, std::string slug) {
  auto tag = co_await app.GetTagRepository().GetByURL(context, slug);
  if (!tag) co_return platform::Fail(NotFoundIfNoRows(tag.error()));
  auto previews = co_await app.GetArticleRepository().GetPreviewByTagID(context, tag->ID);
  if (!previews) co_return platform::Fail(previews.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
  if (!articles) co_return platform::Fail(articles.error());
  BuiltPage page;
  Map& map = page.data;
  map["headTitle"] = std::string(site::kSiteTitle);
  map["headDescription"] = "статьи с тегом " + tag->Tag;
  map["headKeywords"] = "программирование, статьи, блог, " + tag->Tag;
  // The title is trusted markup for its line break; the tag's text inside it
  // comes from the administration forms and is escaped as text.
  map["pageTitle"] = "Тег<br>" + EscapeHtml(tag->Tag);
  map["canonicalURL"] = site::TagURL(Site(app), tag->URL);
  map["articles"] = dto::ToValue(*articles);
  // The store finds a tag whatever the letter case of the address; only its
  // own spelling is kept, so other spellings cannot fill the cache.
  page.keep = tag->URL == slug;
  co_return page;
}

// How many of the newest articles the article page's sidebar shows.
constexpr std::size_t kSidebarArticles = 3;

// The article page's two sidebars, as its page data hold them.
struct Sidebars {
  Value articles;  // the newest active articles
  Value tags;      // every tag in use
};

// Reads the sidebars from the store: every tag in use, then the previews of
// the active articles, of which only the newest are converted (the dates of
// older articles are never read here).
boost::asio::awaitable<Result<Sidebars>> ReadSidebars(const interfaces::IApp& app,
                                                      Context context) {
  auto used = co_await app.GetTagRepository().GetAllUsed(context);
  if (!used) co_return platform::Fail(used.error());
  dto::TagList tags = mapper::ConvertTagModelsToDTO(std::move(*used));

  auto newest = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!newest) co_return platform::Fail(newest.error());
  if (newest->size() > kSidebarArticles) newest->resize(kSidebarArticles);
  auto sidebar = mapper::ConvertArticlePreviewModelsToDTO(std::move(*newest));
  if (!sidebar) co_return platform::Fail(sidebar.error());
  co_return Sidebars{dto::ToValue(*sidebar), dto::ToValue(tags)};
}

// The sidebars every article page kept in the cache shows. They are the
// same rows for every article, so they are read once after each flush and
// kept under kSidebarsKey (never a page's key); every article page built
// until the next flush shows them, and concurrent misses share one read.
// Whatever the cache holds there was read after the last flush, so a page
// never shows older sidebars than a build of its own would.
boost::asio::awaitable<Result<Built<Sidebars>>> BuildSidebars(const interfaces::IApp& app,
                                                              Context context) {
  auto read = co_await ReadSidebars(app, context);
  if (!read) co_return platform::Fail(read.error());
  co_return Built<Sidebars>{std::move(*read)};
}

boost::asio::awaitable<Result<std::shared_ptr<const Sidebars>>> KeptSidebars(
    const interfaces::IApp& app, Context context) {
  interfaces::ICache& cache = app.GetCacheService();
  if (auto hit = CachedAs<Sidebars>(cache, kSidebarsKey)) co_return hit;
  co_return co_await BuildAndKeep<Sidebars>(
      cache, std::string(kSidebarsKey), [&app, context] { return BuildSidebars(app, context); });
}

// A stored article as its public page sees it: a missing or hidden one is
// the not-found error.
Result<models::Article> Shown(Result<models::Article> stored) {
  if (!stored) return platform::Fail(NotFoundIfNoRows(stored.error()));
  if (!stored->IsActive) return platform::Fail(platform::http::NotFound());
  return stored;
}

// The page data of an article page around `article` with `sidebars`.
Result<Map> ArticleMap(const interfaces::IApp& app, models::Article stored,
                       const Sidebars& sidebars) {
  const std::string& site = Site(app);
  Map card = ArticlePreviewCard(site, stored);
  std::string canonical = site::ArticleURL(site, stored.URL);
  // With the editor on, a page whose text holds a code block with a language
  // loads the highlighter (the layout's "code" key).
  const bool code = editor::IsOn(app.GetEnvService()) && editor::HasHighlightedCode(stored.Text);
  auto article = mapper::ConvertArticleModelToDTO(std::move(stored));
  if (!article) return platform::Fail(article.error());

  Map map;
  map["headTitle"] = std::string(site::kSiteTitle);
  map["headDescription"] = (*article)->MetaDescription;
  map["headKeywords"] = (*article)->MetaKeywords;
  map["pageTitle"] = "Статья<br>" + EscapeHtml((*article)->Title);
  map["article"] = Value(*article);
  map["sidebarArticles"] = sidebars.articles;
  map["sidebarTags"] = sidebars.tags;
  map["canonicalURL"] = std::move(canonical);
  map["og"] = std::move(card);
  if (code) map["code"] = true;
  return map;
}

// The article page asked for as `slug`, of its shown article: kept only
// under the article's own spelling of its address.
Result<BuiltPage> ArticlePageOf(const interfaces::IApp& app, models::Article shown,
                                std::string_view slug, const Sidebars& sidebars) {
  const bool own_spelling = shown.URL == slug;
  auto data = ArticleMap(app, std::move(shown), sidebars);
  if (!data) return platform::Fail(data.error());
  BuiltPage page;
  page.data = std::move(*data);
  page.keep = own_spelling;
  return page;
}

// The slugs of the cache's `keys` that begin with `prefix`.
std::vector<std::string> Slugs(const std::vector<std::string>& keys, std::string_view prefix) {
  std::vector<std::string> slugs;
  for (const std::string& key : keys) {
    if (key.starts_with(prefix)) slugs.push_back(key.substr(prefix.size()));
  }
  return slugs;
}

}  // namespace

boost::asio::awaitable<Result<Map>> ArticlePageData(const interfaces::IApp& app, Context context,
                                                    models::Article stored) {
  auto sidebars = co_await ReadSidebars(app, context);
  if (!sidebars) co_return platform::Fail(sidebars.error());
  co_return ArticleMap(app, std::move(stored), *sidebars);
}

namespace {

// How many article pages a flush's refresh reads at once: the store answers
// each in a round trip, so the refresh waits for several together.
constexpr std::size_t kRefreshLanes = 8;

using Fresh = interfaces::ICache::Entries;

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
      auto shown = Shown(std::move(stored));
      if (!shown) continue;
      auto page = ArticlePageOf(r.app, std::move(*shown), slug, r.sidebars);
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

namespace {

Build BuildArticlePage(const interfaces::IApp& app, Context context, std::string slug) {
  auto stored = co_await app.GetArticleRepository().GetByURL(context, slug);
  auto shown = Shown(std::move(stored));
  if (!shown) co_return platform::Fail(shown.error());
  auto sidebars = co_await KeptSidebars(app, context);
  if (!sidebars) co_return platform::Fail(sidebars.error());
  co_return ArticlePageOf(app, std::move(*shown), slug, **sidebars);
}

boost::asio::awaitable<Error> MainPage(const interfaces::IApp& app, Ctx& ctx) {
  return CachedPage(app.GetCacheService(), ctx, kMainPageKey, {}, "index",
                    [&app, &ctx](std::string_view) { return BuildMainPage(app, PageBuildContext(ctx.Context())); });
}

boost::asio::awaitable<Error> TagPage(const interfaces::IApp& app, Ctx& ctx) {
  // A function that holds two references is kept inside the PageBuild, so a
  // hit allocates nothing for it.
  return CachedPage(app.GetCacheService(), ctx, kTagPageKeyPrefix, ctx.Param("tag"), "tag",
                    [&app, &ctx](std::string_view slug) {
                      return BuildTagPage(app, PageBuildContext(ctx.Context()), std::string(slug));
                    });
}

boost::asio::awaitable<Error> ArticlePage(const interfaces::IApp& app, Ctx& ctx) {
  return CachedPage(app.GetCacheService(), ctx, kArticlePageKeyPrefix, ctx.Param("article"),
                    "article", [&app, &ctx](std::string_view slug) {
                      return BuildArticlePage(app, PageBuildContext(ctx.Context()), std::string(slug));
                    });
}

}  // namespace

// Each factory keeps the app and nothing else; the request function asks it
// for every service anew. The lambdas only forward to coroutine functions, so
// no coroutine frame refers to a lambda object.
platform::http::Handler MainPageHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return MainPage(app, ctx); };
}

platform::http::Handler TagHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return TagPage(app, ctx); };
}

platform::http::Handler ArticleHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return ArticlePage(app, ctx); };
}

}  // namespace quillmere::handler
