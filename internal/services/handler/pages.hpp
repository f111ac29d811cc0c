#pragma once

// The builders of the public pages: each reads the store and makes the data
// its template renders. The request functions (handler.cpp) call them on a
// cache miss, the refresh after a change (flush.cpp) to read the cached pages
// anew, and the editor's previews for an article page.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/app.hpp"
#include "internal/models/models.hpp"
#include "internal/services/cache/answers.hpp"
#include "platform/core/context.hpp"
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

using cache::BuiltPage;
using PageBuilt = boost::asio::awaitable<platform::Result<BuiltPage>>;

// PAGE_SIZE: how many previews a page of the main page or a tag page shows;
// 0 when the setting is empty (every preview on one page). A value that is
// not a whole number from 1 to kMaxPageSize is refused (start-up says so).
inline constexpr std::size_t kMaxPageSize = 1000;
platform::Result<std::size_t> PageSizeOf(const interfaces::IEnv& env);

// The number of a page's address (/page/N): digits without a leading zero,
// at most six of them; nothing for anything else.
std::optional<std::size_t> PageNumber(std::string_view text);

// GET / — the previews of every active article, newest first; with
// PAGE_SIZE, those of page `number` (from 1; a page past the last is the
// not-found error) and the links between pages.
PageBuilt BuildMainPage(const interfaces::IApp& app, platform::Context context,
                        std::size_t number = 1);

// The previews of the active articles that carry the tag of the address
// `slug` (page `number` of them with PAGE_SIZE, as for the main page); kept
// only under the tag's own spelling of its address.
PageBuilt BuildTagPage(const interfaces::IApp& app, platform::Context context, std::string slug,
                       std::size_t number = 1);

// The shown article of the address `slug` with the sidebars the cache keeps
// for every article page (read once after each flush).
PageBuilt BuildArticlePage(const interfaces::IApp& app, platform::Context context,
                           std::string slug);

// The article page's two sidebars, as its page data hold them.
struct Sidebars {
  platform::view::Value articles;  // the newest active articles
  platform::view::Value tags;      // every tag in use
};

// Reads the sidebars from the store: every tag in use, then the previews of
// the active articles, of which only the newest are converted (the dates of
// older articles are never read here).
boost::asio::awaitable<platform::Result<Sidebars>> ReadSidebars(const interfaces::IApp& app,
                                                                platform::Context context);

// A stored article as its public page sees it: a missing or hidden one is
// the not-found error, and so, with the editor on, is one whose publication
// time is still to come.
platform::Result<models::Article> Shown(const interfaces::IApp& app,
                                        platform::Result<models::Article> stored);

// The article page asked for as `slug`, of its shown article: kept only
// under the article's own spelling of its address.
// With the editor on, the stored description of the article's cover (its
// alt text on the page); empty without one, or with the editor off.
boost::asio::awaitable<std::string> CoverAlt(const interfaces::IApp& app, platform::Context context,
                                             const models::Article& article);
// An article page's data with that description ("coverAlt"), when it has one.
void SetCoverAlt(platform::Result<BuiltPage>& page, std::string alt);

platform::Result<BuiltPage> ArticlePageOf(const interfaces::IApp& app, models::Article shown,
                                          std::string_view slug, const Sidebars& sidebars);

// The page data of the article page of `article`, stored or not: what the
// public article page renders with "article" inside "_layout" (the editor's
// previews use it too).
boost::asio::awaitable<platform::Result<platform::view::Map>> ArticlePageData(
    const interfaces::IApp& app, platform::Context context, models::Article article);

}  // namespace quillmere::handler
