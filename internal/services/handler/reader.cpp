#include "internal/services/handler/reader.hpp"

#include <any>
#include <memory>
#include <string>

#include "internal/services/feed/feed.hpp"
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
  return std::make_shared<const std::string>(feed::SiteURLOrDefault(app.GetEnvService()));
}

Document CachedDocument(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const Document* doc = std::any_cast<Document>(hit.get());
  return doc ? *doc : nullptr;
}

// Sends a document with its validators, or a 304 when the client's copy is
// current. A document from the cache, or built and kept at generation `gen`,
// has the cache's validators (no year: documents do not print one); one that
// was not kept, or that never changes while the process runs, is tagged by
// its bytes (`tag`).
void Send(Ctx& ctx, std::string_view type, Document doc, const platform::http::Validators& v) {
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (platform::http::AnswerIfNotModified(ctx, v)) return;
  ctx.SetHeader("Content-Type", type);
  ctx.SetSharedBody(std::move(doc));
}

// The validators of a document answered from the cache at `gen`, or of its
// own bytes when it was not kept.
platform::http::Validators DocumentValidators(bool kept, interfaces::ICache::Gen gen,
                                              const Document& doc, std::string& tag) {
  if (kept) return CacheValidators(gen, false);
  tag = BodyTag(*doc);
  return {tag, {}, 0};
}

// The feed and the sitemap are the same bytes for every reader until the
// next change, so the document itself is cached (unlike pages, which are
// rendered from their cached data on every request). As for pages, a
// document whose build a flush overtook answers its request but is not kept.
boost::asio::awaitable<Error> Feed(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  // Read before the lookup (and before anything is read from the store) and
  // checked after it, as for pages.
  const interfaces::ICache::Gen gen = cache.Generation();
  Document doc = CachedDocument(cache, kFeedKey);
  bool kept = doc && cache.Generation() == gen;
  if (!doc) {
    auto articles =
        co_await app.GetArticleRepository().GetNewest(ctx.Context(), feed::kFeedEntries);
    if (!articles) co_return articles.error();
    auto xml = feed::BuildAtom(*site, *articles);
    if (!xml) co_return xml.error();
    doc = std::make_shared<const std::string>(std::move(*xml));
    kept = cache.SetIfGeneration(std::string(kFeedKey), doc, gen);
  }
  std::string tag;
  Send(ctx, kAtomType, doc, DocumentValidators(kept, gen, doc, tag));
  co_return Error();
}

boost::asio::awaitable<Error> Sitemap(const interfaces::IApp& app, SitePtr site, Ctx& ctx) {
  interfaces::ICache& cache = app.GetCacheService();
  const interfaces::ICache::Gen gen = cache.Generation();
  Document doc = CachedDocument(cache, kSitemapKey);
  bool kept = doc && cache.Generation() == gen;
  if (!doc) {
    auto tags = co_await app.GetTagRepository().GetAllUsed(ctx.Context());
    if (!tags) co_return tags.error();
    auto articles = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!articles) co_return articles.error();
    auto xml = feed::BuildSitemap(*site, *tags, *articles);
    if (!xml) co_return xml.error();
    doc = std::make_shared<const std::string>(std::move(*xml));
    kept = cache.SetIfGeneration(std::string(kSitemapKey), doc, gen);
  }
  std::string tag;
  Send(ctx, kXmlType, doc, DocumentValidators(kept, gen, doc, tag));
  co_return Error();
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
