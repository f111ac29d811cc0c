#include "internal/services/handler/reader.hpp"

#include <memory>
#include <string>

#include "internal/services/feed/feed.hpp"
#include "internal/services/handler/cached.hpp"
#include "internal/services/handler/build_context.hpp"
#include "internal/services/handler/page.hpp"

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

// Sends a document with its validators and Cache-Control: no-cache, or a 304
// when the client's copy is current.
void Send(Ctx& ctx, std::string_view type, Document doc, const platform::http::Validators& v) {
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (platform::http::AnswerIfNotModified(ctx, v)) return;
  ctx.SetHeader("Content-Type", type);
  ctx.SetSharedBody(std::move(doc));
}

using BuiltDocument = boost::asio::awaitable<platform::Result<Built<std::string>>>;

BuiltDocument BuildFeed(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  const platform::Context context = PageBuildContext(ctx.Context());
  auto articles = co_await app.GetArticleRepository().GetNewest(context, feed::kFeedEntries);
  if (!articles) co_return platform::Fail(articles.error());
  auto xml = feed::BuildAtom(site, *articles);
  if (!xml) co_return platform::Fail(xml.error());
  co_return Built<std::string>{std::move(*xml)};
}

BuiltDocument BuildSitemap(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  const platform::Context context = PageBuildContext(ctx.Context());
  auto tags = co_await app.GetTagRepository().GetAllUsed(context);
  if (!tags) co_return platform::Fail(tags.error());
  auto articles = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!articles) co_return platform::Fail(articles.error());
  auto xml = feed::BuildSitemap(site, *tags, *articles);
  if (!xml) co_return platform::Fail(xml.error());
  co_return Built<std::string>{std::move(*xml)};
}

// The feed and the sitemap are the same bytes for every reader until the
// next change, so the document itself is cached (unlike pages, which are
// rendered from their cached data on every request). As for pages, a
// document whose build a flush overtook answers its request but is not kept.
// A document from the cache, or built and kept, has the cache's validators
// at the generation read before the lookup (no year: documents print none);
// one that was not kept is tagged by its bytes.
template <class Build>
boost::asio::awaitable<Error> CachedDocument(interfaces::ICache& cache, Ctx& ctx,
                                             std::string_view key, std::string_view type,
                                             Build build) {
  const interfaces::ICache::Gen gen = cache.Generation();
  Document doc = CachedAs<std::string>(cache, key);
  bool kept = doc && cache.Generation() == gen;
  if (!doc) {
    auto built =
        co_await BuildAndKeepAt<std::string>(cache, std::string(key), gen, std::move(build), kept);
    if (!built) co_return built.error();
    doc = std::move(*built);
  }
  if (kept) {
    Send(ctx, type, std::move(doc), CacheValidators(gen, false));
  } else {
    const std::string tag = BodyTag(*doc);
    Send(ctx, type, std::move(doc), {tag, {}, 0});
  }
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

// robots.txt is made once, at start: its bytes are its tag.
struct Robots {
  Document doc;
  std::string tag;
};

boost::asio::awaitable<Error> RobotsTxt(std::shared_ptr<const Robots> robots, Ctx& ctx) {
  Send(ctx, kTextType, robots->doc, {robots->tag, {}, 0});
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
  auto robots = std::make_shared<const Robots>(Robots{doc, BodyTag(*doc)});
  return [robots](Ctx& ctx) { return RobotsTxt(robots, ctx); };
}

}  // namespace quillmere::handler
