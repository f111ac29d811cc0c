#pragma once

// The public answers made from the page cache: a page (its data cached,
// rendered on every request) or a document (its bytes cached), with the
// validators that let a client revalidate its copy.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/cache.hpp"
#include "internal/services/cache/shared_build.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"
#include "platform/http/middleware.hpp"
#include "platform/view/value.hpp"

namespace quillmere::cache {

// Validators of what the page cache answers. A cached page or document can
// change only at a flush (the cache's generation), at a restart (new
// templates, a new STATIC_VERSION, rows changed outside the blog) and, for a
// page whose footer prints it, when the year turns; so a tag made of this
// process's random name, the generation and the year changes whenever the
// bytes can, and costs no hashing. Last-Modified is the moment this process
// first answered from the generation (or the year's start, when later):
// nothing answered from the generation changed after it. Validators are
// formatted once per generation and year on each thread.
//
// `gen` is the generation read before the cache was looked up; the answer
// was taken from the cache, or built and stored, at that generation.
platform::http::Validators CacheValidators(interfaces::ICache::Gen gen, bool with_year);

// A strong entity tag of the bytes themselves, for an answer that was built
// but not kept (its bytes are known only once it is made).
std::string BodyTag(std::string_view body);

// The public answers made from the page cache are revalidated on every use:
// a cache may keep them but must ask again, so an administration change is
// seen at once.
inline constexpr std::string_view kRevalidate = "no-cache";

// What a page's build hands back: the page data, and whether it may be kept
// in the cache. A page asked for under another spelling of its address than
// the stored one is answered but not kept, so one page never makes more than
// one cache entry.
using BuiltPage = Built<platform::view::Map>;

// Builds the page of the address `slug` from the store; called only on a
// cache miss. Failures are returned unchanged (the not-found error included)
// and nothing is cached.
using PageBuild =
    std::function<boost::asio::awaitable<platform::Result<BuiltPage>>(std::string_view slug)>;

// The decoded text of a slug that holds percent-escapes, for the second
// lookup of an address whose link escaped it ("/tag/%D1%81%D0%B5%D1%82%D0%B8"
// for the tag "сети"); nothing for a slug without "%", a "%" without two hex
// digits after it, or bytes that decode to no well-formed UTF-8.
std::optional<std::string> DecodedSlug(std::string_view slug);

// A public page: the data cached under the key `prefix` + `slug`, or on a
// miss the data `build(slug)` makes, stored under that key when the build may
// be kept and no flush of the cache came while it ran; then template `name`
// rendered inside "_layout" with that data. A build that a flush overtook
// still answers its own request; the next request builds again. The answer
// carries Cache-Control: no-cache and validators (CacheValidators, or
// BodyTag for a page not kept), and a request whose copy is current gets a
// 304 (before rendering when the data came from, or went into, the cache). `prefix`
// and `slug` must stay valid for the whole request (a constant and a text
// of the request); a hit allocates nothing for the key.
//
// Path parameters arrive undecoded, so a record stored with an address a
// link must escape (Cyrillic letters, a space) is asked for by its escapes.
// When the build finds nothing (the not-found error) for a slug that
// DecodedSlug decodes, the page is looked up once more by the decoded text:
// from the cache under `prefix` + decoded, or else from `build(decoded)`,
// kept under that key. A record is found by the text as written first, so
// every answer that worked before stays the same, and every spelling of one
// address shares the one entry of its stored address.
boost::asio::awaitable<platform::Error> CachedPage(interfaces::ICache& cache,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build);

// Sends a document with its validators and Cache-Control: no-cache, or a 304
// when the client's copy is current.
void SendDocument(platform::http::Ctx& ctx, std::string_view type,
                  std::shared_ptr<const std::string> doc, const platform::http::Validators& v);

// A document (the feed, the sitemap) from the cache under `key`, or on a miss
// the one `build` (a function returning an awaitable of
// Result<Built<std::string>>) makes, sent as `type`. Such a document is the
// same bytes for every reader until the next change, so the document itself
// is cached (unlike pages, which are rendered from their cached data on every
// request). As for pages, a document whose build a flush overtook answers its
// request but is not kept. A document from the cache, or built and kept, has
// the cache's validators at the generation read before the lookup (no year:
// documents print none); one that was not kept is tagged by its bytes.
template <class Build>
boost::asio::awaitable<platform::Error> CachedDocument(interfaces::ICache& cache,
                                                       platform::http::Ctx& ctx,
                                                       std::string_view key, std::string_view type,
                                                       Build build) {
  const interfaces::ICache::Gen gen = cache.Generation();
  std::shared_ptr<const std::string> doc = CachedAs<std::string>(cache, key);
  bool kept = doc && cache.Generation() == gen;
  if (!doc) {
    auto built =
        co_await BuildAndKeepAt<std::string>(cache, std::string(key), gen, std::move(build), kept);
    if (!built) co_return built.error();
    doc = std::move(*built);
  }
  if (kept) {
    SendDocument(ctx, type, std::move(doc), CacheValidators(gen, false));
  } else {
    const std::string tag = BodyTag(*doc);
    SendDocument(ctx, type, std::move(doc), {tag, {}, 0});
  }
  co_return platform::Error();
}

}  // namespace quillmere::cache
