#include "internal/services/handler/reader.hpp"

#include <any>
#include <memory>
#include <string>

#include "internal/services/feed/feed.hpp"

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
  return std::make_shared<const std::string>(feed::SiteURLOrDefault(app.GetEnvService()));
}

Document CachedDocument(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const Document* doc = std::any_cast<Document>(hit.get());
  return doc ? *doc : nullptr;
}

void Send(Ctx& ctx, std::string_view type, Document doc) {
  ctx.SetHeader("Content-Type", type);
  ctx.SetSharedBody(std::move(doc));
}

// The feed and the sitemap are the same bytes for every reader until the
// next change, so the document itself is cached (unlike pages, which are
// rendered from their cached data on every request). As for pages, a
// document whose build a flush overtook answers its request but is not kept.
boost::asio::awaitable<Error> Feed(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  Document doc = CachedDocument(cache, kFeedKey);
  if (!doc) {
    const interfaces::ICache::Gen gen = cache.Generation();  // before anything is read
    auto articles =
        co_await app.GetArticleRepository().GetNewest(ctx.Context(), feed::kFeedEntries);
    if (!articles) co_return articles.error();
    auto xml = feed::BuildAtom(*site, *articles);
    if (!xml) co_return xml.error();
    doc = std::make_shared<const std::string>(std::move(*xml));
    cache.SetIfGeneration(std::string(kFeedKey), doc, gen);
  }
  Send(ctx, kAtomType, std::move(doc));
  co_return Error();
}

boost::asio::awaitable<Error> Sitemap(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  Document doc = CachedDocument(cache, kSitemapKey);
  if (!doc) {
    const interfaces::ICache::Gen gen = cache.Generation();
    auto tags = co_await app.GetTagRepository().GetAllUsed(ctx.Context());
    if (!tags) co_return tags.error();
    auto articles = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!articles) co_return articles.error();
    auto xml = feed::BuildSitemap(*site, *tags, *articles);
    if (!xml) co_return xml.error();
    doc = std::make_shared<const std::string>(std::move(*xml));
    cache.SetIfGeneration(std::string(kSitemapKey), doc, gen);
  }
  Send(ctx, kXmlType, std::move(doc));
  co_return Error();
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
