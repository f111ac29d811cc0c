#pragma once

// The public answers made from the page cache: a page (its data cached,
// rendered once per generation and kept) or a document (its bytes cached),
// with their compressed forms and the validators that let a client
// revalidate its copy.

#include <boost/asio/awaitable.hpp>
#include <ctime>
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
#include "platform/http/kept_answer.hpp"
#include "platform/view/value.hpp"

namespace quillmere::cache {

// What the page cache answers is kept as it goes out: a page rendered once
// from its cached data (and again only when the year its footer prints has
// turned), a document as it was built, each with its gzip and Brotli forms
// and their validators, all made from the bytes (platform::http::KeptAnswer).
// The kept answer of the entry under `key` is stored under kKeptKeyPrefix +
// `key`, at the generation of the data it was made from, so a flush drops it
// with the data. No key of a page or a document begins with this prefix.
inline constexpr std::string_view kKeptKeyPrefix = "kept:";

// A page rendered from cached data: its answer and the year its footer
// shows.
struct KeptPage {
  KeptPage(int shown_year, std::string bytes,
           const std::function<platform::http::KeptAnswer::Dating(std::string_view)>& date)
      : year(shown_year), answer(std::move(bytes), "text/html; charset=utf-8", date) {}
  int year;
  platform::http::KeptAnswer answer;
};

// The date of the answer kept for `key` whose bytes have the identity tag
// `tag`, made now: bytes the key's last answer had keep its date (a flush
// that changed nothing on a page changes nothing of its validators); new
// bytes are dated now, and that date is weak when a client may hold the same
// second as the date of the key's earlier bytes (two changes and a read
// within one second, or a restart: in the second the process began, an
// earlier one may have dated other bytes), so that no 304 is given by that
// date. Thread-safe;
// remembers a bounded number of keys (beyond it, every key forgotten counts
// as last dated at the latest second any of them had).
platform::http::KeptAnswer::Dating DateOf(std::string_view key, std::string_view tag);

// The year a page's footer shows now (local time).
int ShownYear();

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

// A public page: its kept answer (KeptPage under kKeptKeyPrefix + `prefix` +
// `slug`) while the generation and the year it was made in last; otherwise
// the data cached under the key `prefix` + `slug`, or on a miss the data
// `build(slug)` makes, stored under that key when the build may be kept and
// no flush of the cache came while it ran; then template `name` rendered
// inside "_layout" with that data, and those bytes kept as the page's answer
// when the data is the cache's at the generation read before the lookup. A
// build that a flush overtook still answers its own request; the next
// request builds again. Every answer carries Cache-Control: no-cache; a kept
// one goes out as the request's Accept-Encoding asks (SendKept: Vary, one
// validator per form, a 304 when the client's copy is current), one not kept
// in its bare bytes with their own tag. `prefix` and `slug` must stay valid
// for the whole request (a constant and a text of the request); a hit
// allocates nothing for the key.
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

// The kept answer of the document under `key` at generation `gen`, or null.
// A hit allocates nothing for the key.
std::shared_ptr<const platform::http::KeptAnswer> KeptDocument(const interfaces::ICache& cache,
                                                               std::string_view key,
                                                               interfaces::ICache::Gen gen);

// The answer of a document's bytes `doc`, of type `type`; kept under
// kKeptKeyPrefix + `key` when `kept` (the document is the cache's at `gen`).
std::shared_ptr<const platform::http::KeptAnswer> KeepDocument(interfaces::ICache& cache,
                                                               std::string_view key,
                                                               interfaces::ICache::Gen gen,
                                                               const std::string& doc,
                                                               std::string_view type, bool kept);

// A document (the feed, the sitemap): its kept answer, or the document from
// the cache under `key`, or on a miss the one `build` (a function returning
// an awaitable of Result<Built<std::string>>) makes, sent as `type`. Such a
// document is the same bytes for every reader until the next change. As for
// pages, a document whose build a flush overtook answers its request but is
// not kept, and goes out in its bare bytes with their own tag; a kept one
// goes out as the request's Accept-Encoding asks.
template <class Build>
boost::asio::awaitable<platform::Error> CachedDocument(interfaces::ICache& cache,
                                                       platform::http::Ctx& ctx,
                                                       std::string_view key, std::string_view type,
                                                       Build build) {
  const interfaces::ICache::Gen gen = cache.Generation();
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (auto answer = KeptDocument(cache, key, gen)) {
    platform::http::SendKept(ctx, std::move(answer));
    co_return platform::Error();
  }
  std::shared_ptr<const std::string> doc = CachedAs<std::string>(cache, key);
  bool kept = doc && cache.Generation() == gen;
  if (!doc) {
    auto built =
        co_await BuildAndKeepAt<std::string>(cache, std::string(key), gen, std::move(build), kept);
    if (!built) {
      ctx.SetHeader("Cache-Control", "");
      co_return built.error();
    }
    doc = std::move(*built);
  }
  platform::http::SendKept(ctx, KeepDocument(cache, key, gen, *doc, type, kept), kept);
  co_return platform::Error();
}

}  // namespace quillmere::cache
