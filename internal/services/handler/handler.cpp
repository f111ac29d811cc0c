// The public pages' request functions: each page from the cache, or built
// and kept on a miss.

#include "internal/services/handler/handler.hpp"

#include <string>
#include <string_view>

#include "internal/services/cache/answers.hpp"
#include "internal/services/handler/build_context.hpp"
#include "internal/services/handler/pages.hpp"

namespace quillmere::handler {
namespace {

using platform::Error;
using platform::http::Ctx;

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

boost::asio::awaitable<Error> ArticlePage(const interfaces::IApp& app, Ctx& ctx) {
  return cache::CachedPage(app.GetCacheService(), ctx, kArticlePageKeyPrefix, ctx.Param("article"),
                           "article", [&app, &ctx](std::string_view slug) {
                             return BuildArticlePage(app, PageBuildContext(ctx.Context()),
                                                     std::string(slug));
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
