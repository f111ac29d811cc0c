// The handlers of the feed, the sitemap and robots.txt: documents built
// from the store and kept in the page cache.

#include "internal/services/handler/feed_sitemap_robots.hpp"

#include <memory>
#include <optional>
#include <string>

#include "internal/repositories/article_writer.hpp"
#include "internal/services/cache/answers.hpp"
#include "internal/services/cache/shared_build.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/feed/feed.hpp"
#include "internal/services/handler/build_context.hpp"

namespace quillmere::handler {
namespace {

using platform::Error;
using platform::http::Ctx;

// The first two types go to the document cache with their keys on each request; the third is
// copied once into the kept robots.txt answer.
constexpr std::string_view kAtomType = "application/atom+xml; charset=utf-8";
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The site's address, held by the route's function and handed to each
// request by value, so no coroutine frame refers into the function object.
using SitePtr = std::shared_ptr<const std::string>;
// Copies the address when a handler is made, so later requests share that text and do not ask the
// app again.
SitePtr Site(const interfaces::IApp& app) {
  return std::make_shared<const std::string>(app.GetSiteURL());
}

using BuiltDocument = boost::asio::awaitable<platform::Result<cache::Built<std::string>>>;

// With the editor on, the time of each published article's last change;
// none without it (the publication times stand).
boost::asio::awaitable<platform::Result<std::optional<feed::LastChanges>>> LastChanges(
    const interfaces::IApp& app, platform::Context context) {
  // An empty optional is a success, distinct from a failed read: without the editor no statement
  // is run.
  if (!editor::IsOn(app.GetEnvService())) co_return std::optional<feed::LastChanges>();
  repositories::articleWriter writer(app.GetDBService());
  auto all = co_await writer.GetLastChanges(context);
  if (!all) co_return platform::Fail(all.error());
  feed::LastChanges out;
  // The times are moved out of the rows, so `all` must not be read after this loop.
  for (repositories::LastChange& c : *all) out.emplace(c.ID, std::move(c.Time));
  co_return std::optional<feed::LastChanges>(std::move(out));
}

BuiltDocument BuildFeed(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  // Both reads share this one deadline: if the articles take 7 of the 10 seconds, the change times
  // have 3 left.
  const platform::Context context = PageBuildContext(ctx.Context());
  auto articles = co_await app.GetArticleRepository().GetNewest(context, feed::kFeedEntries);
  if (!articles) co_return platform::Fail(articles.error());
  auto changes = co_await LastChanges(app, context);
  if (!changes) co_return platform::Fail(changes.error());
  // The outer dereference opens the Result, the inner one the optional; a null pointer stands for
  // no change times. The pointer leads into this coroutine's frame, which outlives the call.
  auto xml = feed::BuildAtom(site, *articles, *changes ? &**changes : nullptr);
  if (!xml) co_return platform::Fail(xml.error());
  co_return cache::Built<std::string>{std::move(*xml)};
}

// Up to three reads run one after another under a single deadline, and the first failure ends the
// build, so a sitemap is never composed from part of its data.
BuiltDocument BuildSitemap(const interfaces::IApp& app, std::string_view site, Ctx& ctx) {
  const platform::Context context = PageBuildContext(ctx.Context());
  auto tags = co_await app.GetTagRepository().GetAllUsed(context);
  if (!tags) co_return platform::Fail(tags.error());
  auto articles = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!articles) co_return platform::Fail(articles.error());
  auto changes = co_await LastChanges(app, context);
  if (!changes) co_return platform::Fail(changes.error());
  auto xml = feed::BuildSitemap(site, *tags, *articles, *changes ? &**changes : nullptr);
  if (!xml) co_return platform::Fail(xml.error());
  co_return cache::Built<std::string>{std::move(*xml)};
}

// Not a coroutine itself: it hands back the awaitable of CachedDocument. The build function holds
// its own reference to the address because BuildFeed takes only a view of it; `app` and `ctx` are
// held by reference and must outlive the awaited work.
boost::asio::awaitable<Error> Feed(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  return cache::CachedDocument(app.GetCacheService(), ctx, kFeedKey, kAtomType,
                               [&app, &ctx, site] { return BuildFeed(app, *site, ctx); });
}

boost::asio::awaitable<Error> Sitemap(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  return cache::CachedDocument(app.GetCacheService(), ctx, kSitemapKey, kXmlType,
                               [&app, &ctx, site] { return BuildSitemap(app, *site, ctx); });
}

// robots.txt is made once, at start, with its forms and validators.
using Robots = std::shared_ptr<const platform::http::KeptAnswer>;

// Takes the pointer by value, so the coroutine's frame keeps the shared answer alive.
// Cache-Control is set per request, as the answer is made from just a body and a type.
boost::asio::awaitable<Error> RobotsTxt(Robots robots, Ctx& ctx) {
  ctx.SetHeader("Cache-Control", cache::kRevalidate);
  platform::http::SendKept(ctx, std::move(robots));
  co_return Error();
}

}  // namespace

// The address is read once, in the capture; `app` is captured by reference and must outlive the
// returned handler.
platform::http::Handler FeedHandler(const interfaces::IApp& app) {
  return [&app, site = Site(app)](Ctx& ctx) { return Feed(app, site, ctx); };
}

platform::http::Handler SitemapHandler(const interfaces::IApp& app) {
  return [&app, site = Site(app)](Ctx& ctx) { return Sitemap(app, site, ctx); };
}

platform::http::Handler RobotsHandler(const interfaces::IApp& app) {
  // The temporary pointer from Site lives to the end of this full expression, so the text is valid
  // while BuildRobots reads it.
  auto robots = std::make_shared<const platform::http::KeptAnswer>(feed::BuildRobots(*Site(app)),
                                                                   std::string(kTextType));
  // Each request copies the pointer, not the document.
  return [robots](Ctx& ctx) { return RobotsTxt(robots, ctx); };
}

}  // namespace quillmere::handler
