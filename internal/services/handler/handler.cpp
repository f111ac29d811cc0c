// The public pages' request functions: each page from the cache, or built
// and kept on a miss.

#include "internal/services/handler/handler.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/repositories/article_writer.hpp"
#include "internal/services/cache/answers.hpp"
#include "internal/services/cache/shared_build.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/handler/build_context.hpp"
#include "internal/services/handler/pages.hpp"
#include "internal/site/site.hpp"

namespace quillmere::handler {
namespace {

using platform::Error;
using platform::http::Ctx;

// The cache keeps where an old address leads, like a page (only found
// ones: an unknown address costs a read, never memory).
constexpr std::string_view kMovedKeyPrefix = "moved:";

// Answers 301 to the current address of the article that had the address
// of this request (as it stands, or percent-decoded); false when none had.
// A failed read counts as none: the request stays the not-found it was.
boost::asio::awaitable<bool> MovedArticle(const interfaces::IApp& app, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  std::string slug(ctx.Param("article"));
  if (auto decoded = cache::DecodedSlug(slug)) slug = std::move(*decoded);
  const std::string key = std::string(kMovedKeyPrefix) + slug;
  std::shared_ptr<const std::string> to = cache::CachedAs<std::string>(cache, key);
  if (!to) {
    const interfaces::ICache::Gen gen = cache.Generation();
    repositories::articleWriter writer(app.GetDBService());
    auto found = co_await writer.GetRedirect(PageBuildContext(ctx.Context()), slug);
    if (!found || *found == slug) co_return false;
    to = std::make_shared<const std::string>(std::move(*found));
    cache.SetIfGeneration(key, to, gen);
  }
  ctx.SetHeader("Cache-Control", "");
  ctx.SetHeader("ETag", "");
  ctx.SetHeader("Last-Modified", "");
  ctx.Redirect(site::ArticleURL("", *to), 301);
  co_return true;
}

boost::asio::awaitable<Error> MainPage(const interfaces::IApp& app, Ctx& ctx) {
  return cache::CachedPage(app.GetCacheService(), ctx, kMainPageKey, {}, "index",
                           [&app, &ctx](std::string_view) {
                             return BuildMainPage(app, PageBuildContext(ctx.Context()));
                           });
}

boost::asio::awaitable<Error> TagPage(const interfaces::IApp& app, Ctx& ctx) {
  // A function that holds two references is kept inside the PageBuild, so a
  // hit allocates nothing for it.
  return cache::CachedPage(app.GetCacheService(), ctx, kTagPageKeyPrefix, ctx.Param("tag"), "tag",
                           [&app, &ctx](std::string_view slug) {
                             return BuildTagPage(app, PageBuildContext(ctx.Context()),
                                                 std::string(slug));
                           });
}

// Whether the first page of a list, kept under `key`, says the list has
// fewer than `number` pages: such a page is then not found without reading
// the store (numbers past the last are never kept, so without this each
// would read the whole list again).
bool PastTheLast(const interfaces::ICache& cache, std::string_view key, std::size_t number) {
  using platform::view::Value;
  auto first = cache::CachedAs<platform::view::Map>(cache, key);
  if (!first) return false;
  auto pagination = first->find("pagination");
  if (pagination == first->end() || pagination->second.kind() != Value::Kind::kMap) return false;
  const platform::view::Map& p = pagination->second.as_map();
  auto pages = p.find("pages");
  return pages != p.end() && pages->second.is_int() && pages->second.as_int() > 0 &&
         number > static_cast<std::size_t>(pages->second.as_int());
}

boost::asio::awaitable<Error> MainPageNumber(const interfaces::IApp& app, Ctx& ctx) {
  const std::optional<std::size_t> number = PageNumber(ctx.Param("page"));
  if (!number) co_return platform::http::NotFound();
  if (*number == 1) {
    ctx.Redirect("/", 301);
    co_return Error();
  }
  if (PastTheLast(app.GetCacheService(), kMainPageKey, *number)) {
    co_return platform::http::NotFound();
  }
  // The key's prefix lives in this frame for the whole request.
  const std::string prefix = std::string(kPagedMainKeyPrefix) + std::to_string(*number);
  co_return co_await cache::CachedPage(
      app.GetCacheService(), ctx, prefix, {}, "index", [&app, &ctx, n = *number](std::string_view) {
        return BuildMainPage(app, PageBuildContext(ctx.Context()), n);
      });
}

boost::asio::awaitable<Error> TagPageNumber(const interfaces::IApp& app, Ctx& ctx) {
  const std::optional<std::size_t> number = PageNumber(ctx.Param("page"));
  if (!number) co_return platform::http::NotFound();
  if (*number == 1) {
    // The tag's address as it was asked for (the route matched it as one
    // segment of the path).
    ctx.Redirect("/tag/" + std::string(ctx.Param("tag")), 301);
    co_return Error();
  }
  if (PastTheLast(app.GetCacheService(),
                  std::string(kTagPageKeyPrefix) + std::string(ctx.Param("tag")), *number)) {
    co_return platform::http::NotFound();
  }
  const std::string prefix = std::string(kPagedTagKeyPrefix) + std::to_string(*number) + ":";
  co_return co_await cache::CachedPage(app.GetCacheService(), ctx, prefix, ctx.Param("tag"), "tag",
                                       [&app, &ctx, n = *number](std::string_view slug) {
                                         return BuildTagPage(app, PageBuildContext(ctx.Context()),
                                                             std::string(slug), n);
                                       });
}

boost::asio::awaitable<Error> ArticlePage(const interfaces::IApp& app, Ctx& ctx) {
  Error err = co_await cache::CachedPage(
      app.GetCacheService(), ctx, kArticlePageKeyPrefix, ctx.Param("article"), "article",
      [&app, &ctx](std::string_view slug) {
        return BuildArticlePage(app, PageBuildContext(ctx.Context()), std::string(slug));
      });
  // With the editor on, an address an article had before answers a
  // permanent redirect to its current one.
  if (err == platform::http::NotFound() && editor::IsOn(app.GetEnvService())) {
    if (co_await MovedArticle(app, ctx)) co_return Error();
  }
  co_return err;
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

platform::http::Handler MainPageNumberHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return MainPageNumber(app, ctx); };
}

platform::http::Handler TagPageNumberHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return TagPageNumber(app, ctx); };
}

platform::http::Handler ArticleHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return ArticlePage(app, ctx); };
}

}  // namespace quillmere::handler
