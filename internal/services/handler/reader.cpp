#include "internal/services/handler/reader.hpp"

#include <memory>
#include <string>

#include "internal/services/feed/feed.hpp"
#include "internal/services/handler/cached.hpp"

namespace quillmere::handler {
namespace {

using platform::Error;
using platform::http::Ctx;
using Document = std::shared_ptr<const std::string>;

constexpr std::string_view kAtomType = "application/atom+xml; charset=utf-8";
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The site's address, held by the route's function and handed to each
// request by value, so no coroutine frame refers into the function object.
using SitePtr = std::shared_ptr<const std::string>;
SitePtr Site(const interfaces::IApp& app) {
  return std::make_shared<const std::string>(app.GetSiteURL());
}

void Send(Ctx& ctx, std::string_view type, Document doc) {
  ctx.SetHeader("Content-Type", type);
  ctx.SetSharedBody(std::move(doc));
}

using BuiltDocument = boost::asio::awaitable<platform::Result<Built<std::string>>>;

BuiltDocument BuildFeed(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  auto articles = co_await app.GetArticleRepository().GetNewest(ctx.Context(), feed::kFeedEntries);
  if (!articles) co_return platform::Fail(articles.error());
  auto xml = feed::BuildAtom(site, *articles);
  if (!xml) co_return platform::Fail(xml.error());
  co_return Built<std::string>{std::move(*xml)};
}

BuiltDocument BuildSitemap(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  auto tags = co_await app.GetTagRepository().GetAllUsed(ctx.Context());
  if (!tags) co_return platform::Fail(tags.error());
  auto articles = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!articles) co_return platform::Fail(articles.error());
  auto xml = feed::BuildSitemap(site, *tags, *articles);
  if (!xml) co_return platform::Fail(xml.error());
  co_return Built<std::string>{std::move(*xml)};
}

// The feed and the sitemap are the same bytes for every reader until the
// next change, so the document itself is cached (unlike pages, which are
// rendered from their cached data on every request). As for pages, a
// document whose build a flush overtook answers its request but is not kept.
template <class Build>
boost::asio::awaitable<Error> CachedDocument(interfaces::ICache& cache, Ctx& ctx,
                                             std::string_view key, std::string_view type,
                                             Build build) {
  Document doc = CachedAs<std::string>(cache, key);
  if (!doc) {
    auto built = co_await BuildAndKeep<std::string>(cache, std::string(key), std::move(build));
    if (!built) co_return built.error();
    doc = std::move(*built);
  }
  Send(ctx, type, std::move(doc));
  co_return Error();
}

boost::asio::awaitable<Error> Feed(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  return CachedDocument(app.GetCacheService(), ctx, kFeedKey, kAtomType,
                        [&app, &ctx, site] { return BuildFeed(app, *site, ctx); });
}

boost::asio::awaitable<Error> Sitemap(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  return CachedDocument(app.GetCacheService(), ctx, kSitemapKey, kXmlType,
                        [&app, &ctx, site] { return BuildSitemap(app, *site, ctx); });
}

boost::asio::awaitable<Error> Robots(Document doc, Ctx& ctx) {
  Send(ctx, kTextType, doc);
  co_return Error();
}

}  // namespace

platform::http::Handler FeedHandler(const interfaces::IApp& app) {
  return [&app, site = Site(app)](Ctx& ctx) { return Feed(app, site, ctx); };
}

platform::http::Handler SitemapHandler(const interfaces::IApp& app) {
  return [&app, site = Site(app)](Ctx& ctx) { return Sitemap(app, site, ctx); };
}

platform::http::Handler RobotsHandler(const interfaces::IApp& app) {
  auto doc = std::make_shared<const std::string>(feed::BuildRobots(*Site(app)));
  return [doc](Ctx& ctx) { return Robots(doc, ctx); };
}

}  // namespace quillmere::handler
