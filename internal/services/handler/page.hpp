#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/cache.hpp"
#include "internal/services/handler/cached.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/core/text.hpp"
#include "platform/http/ctx.hpp"
#include "platform/sql/db.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler {

// The not-found error for a single-row read that found no row; any other
// error (or none) unchanged. Pages that look a record up by its address use
// it, so a missing record gives the not-found page and a failed read the
// internal-error page.
inline platform::Error NotFoundIfNoRows(platform::Error err) {
  if (err == platform::sql::NoRowsError) return platform::http::NotFound();
  return err;
}

// Stored texts placed inside trusted markup are escaped as HTML text.
using platform::text::EscapeHtml;

// What a page's build hands back: the page data, and whether it may be kept
// in the cache. A page asked for under another spelling of its address than
// the stored one is answered but not kept, so one page never makes more than
// one cache entry.
using BuiltPage = Built<platform::view::Map>;

// Builds a page from the store; called only on a cache miss. Failures are
// returned unchanged (the not-found error included) and nothing is cached.
using PageBuild = std::function<boost::asio::awaitable<platform::Result<BuiltPage>>()>;

// A public page: the data cached under the key `prefix` + `slug`, or on a
// miss the data `build` makes, stored under that key when the build may be
// kept and no flush of the cache came while it ran; then template `name`
// rendered inside "_layout" with that data. A build that a flush overtook
// still answers its own request; the next request builds again. `prefix`
// and `slug` must stay valid for the whole request (a constant and a text
// of the request); a hit allocates nothing for the key.
boost::asio::awaitable<platform::Error> CachedPage(interfaces::ICache& cache,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build);

}  // namespace quillmere::handler
