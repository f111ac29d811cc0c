#include "internal/services/handler/handler.hpp"

#include <any>
#include <memory>
#include <string>
#include <utility>

#include "internal/mapper/mapper.hpp"
#include "internal/services/config/config.hpp"
#include "internal/services/feed/feed.hpp"
#include "platform/sql/db.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler {
namespace {

using platform::Error;
using platform::http::Ctx;
using platform::view::Map;
using platform::view::Value;
using PageData = std::shared_ptr<const Map>;

// The page data stored under `key`, or null on a miss.
PageData Cached(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const PageData* data = std::any_cast<PageData>(hit.get());
  return data ? *data : nullptr;
}

// Stores a freshly built map; from here on it is shared and never changed.
PageData Store(interfaces::ICache& cache, std::string key, Map map) {
  auto data = std::make_shared<const Map>(std::move(map));
  cache.Set(std::move(key), data);
  return data;
}

// The site's public address for the absolute links of a page (canonical
// link, link previews); start-up has refused a SITE_URL that does not parse.
std::string Site(const interfaces::IApp& app) {
  auto site = feed::SiteURL(app.GetEnvService());
  return site ? *site : std::string();
}

// An image address as link previews need it: absolute. A path on the site
// gets the site's address in front; an http(s) address stays; anything else
// gives no image.
std::string AbsoluteImage(std::string_view site, std::string_view image) {
  if (image.starts_with("/") && !image.starts_with("//"))
    return std::string(site) + std::string(image);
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
  auto published = feed::Rfc3339(a.PublishTime);
  og["publishedTime"] = published ? *published : std::string();
  return og;
}

boost::asio::awaitable<Error> MainPage(const interfaces::IApp& app, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  PageData data = Cached(cache, kMainPageKey);
  if (!data) {
    auto previews = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!previews) co_return previews.error();
    auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
    if (!articles) co_return articles.error();
    Map map;
    map["headTitle"] = std::string(config::kSiteTitle);
    map["headDescription"] = "список статей";
    map["headKeywords"] = "Морослав, программист, PHP, Go, Golang, программирование, статьи, блог";
    map["pageTitle"] = "Список статей";
    map["canonicalURL"] = Site(app) + "/";
    map["articles"] = dto::ToValue(*articles);
    data = Store(cache, std::string(kMainPageKey), std::move(map));
  }
  co_return ctx.Render("index", Value(data), "_layout");
}

boost::asio::awaitable<Error> TagPage(const interfaces::IApp& app, Ctx& ctx) {
  std::string slug(ctx.Param("tag"));
  std::string key = std::string(kTagPageKeyPrefix) + slug;
  interfaces::ICache& cache = app.GetCacheService();
  PageData data = Cached(cache, key);
  if (!data) {
    auto tag = co_await app.GetTagRepository().GetByURL(ctx.Context(), slug);
    if (!tag)
      co_return tag.error() == platform::sql::NoRowsError ? platform::http::NotFound()
                                                          : tag.error();
    auto previews = co_await app.GetArticleRepository().GetPreviewByTagID(ctx.Context(), tag->ID);
    if (!previews) co_return previews.error();
    auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
    if (!articles) co_return articles.error();
    Map map;
    map["headTitle"] = std::string(config::kSiteTitle);
    map["headDescription"] = "статьи с тегом " + tag->Tag;
    map["headKeywords"] = "программирование, статьи, блог, " + tag->Tag;
    map["pageTitle"] = "Тег<br>" + tag->Tag;
    map["canonicalURL"] = feed::TagURL(Site(app), tag->URL);
    map["articles"] = dto::ToValue(*articles);
    data = Store(cache, std::move(key), std::move(map));
  }
  co_return ctx.Render("tag", Value(data), "_layout");
}

// How many of the newest articles the article page's sidebar shows.
constexpr std::size_t kSidebarArticles = 3;

boost::asio::awaitable<Error> ArticlePage(const interfaces::IApp& app, Ctx& ctx) {
  std::string slug(ctx.Param("article"));
  std::string key = std::string(kArticlePageKeyPrefix) + slug;
  interfaces::ICache& cache = app.GetCacheService();
  PageData data = Cached(cache, key);
  if (!data) {
    auto stored = co_await app.GetArticleRepository().GetByURL(ctx.Context(), slug);
    if (!stored) {
      co_return stored.error() == platform::sql::NoRowsError ? platform::http::NotFound()
                                                             : stored.error();
    }
    if (!stored->IsActive) co_return platform::http::NotFound();
    const std::string site = Site(app);
    Map card = ArticlePreviewCard(site, *stored);
    std::string canonical = feed::ArticleURL(site, stored->URL);
    auto article = mapper::ConvertArticleModelToDTO(std::move(*stored));
    if (!article) co_return article.error();

    auto used = co_await app.GetTagRepository().GetAllUsed(ctx.Context());
    if (!used) co_return used.error();
    dto::TagList tags = mapper::ConvertTagModelsToDTO(std::move(*used));

    auto newest = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!newest) co_return newest.error();
    // Only the sidebar's entries are converted: the dates of older articles
    // are never read here.
    if (newest->size() > kSidebarArticles) newest->resize(kSidebarArticles);
    auto sidebar = mapper::ConvertArticlePreviewModelsToDTO(std::move(*newest));
    if (!sidebar) co_return sidebar.error();

    Map map;
    map["headTitle"] = std::string(config::kSiteTitle);
    map["headDescription"] = (*article)->MetaDescription;
    map["headKeywords"] = (*article)->MetaKeywords;
    map["pageTitle"] = "Статья<br>" + (*article)->Title;
    map["article"] = Value(*article);
    map["sidebarArticles"] = dto::ToValue(*sidebar);
    map["sidebarTags"] = dto::ToValue(tags);
    map["canonicalURL"] = std::move(canonical);
    map["og"] = std::move(card);
    data = Store(cache, std::move(key), std::move(map));
  }
  co_return ctx.Render("article", Value(data), "_layout");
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
