#pragma once

#include <chrono>

#include "internal/interfaces/app.hpp"
#include "internal/interfaces/cache.hpp"
#include "internal/models/models.hpp"
#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler {

// Cache keys of the public pages. Tag and article pages append their slug.
inline constexpr std::string_view kMainPageKey = "all-preview-articles";
inline constexpr std::string_view kTagPageKeyPrefix = "tag";
inline constexpr std::string_view kArticlePageKeyPrefix = "article";
// The article pages' sidebars, read once after each flush and shared by
// every article page built until the next one.
inline constexpr std::string_view kSidebarsKey = "sidebars";

// GET / — the previews of every active article, newest first.
platform::http::Handler MainPageHandler(const interfaces::IApp& app);

// GET /tag/:tag — the previews of the active articles that carry one tag.
platform::http::Handler TagHandler(const interfaces::IApp& app);

// GET /article/:article — one active article with the three newest articles
// and every tag in use beside it.
platform::http::Handler ArticleHandler(const interfaces::IApp& app);

// What a flush after a change keeps, read anew from the store: every public
// page the cache holds now (the main page first, then the tag pages, then
// the article pages with the sidebars read once for all of them), each page
// only when its build succeeds and may be kept, so that a cache nobody reads
// stays empty. Stored with the flush in one step (ICache::FlushAllKeeping),
// they let readers go on from the cache instead of all waiting for the
// store right after the change. No build starts after `until`; what is not
// rebuilt by then is built again by its next reader, and a slow store
// delays the flush by at most one build's own time limits beyond it.
boost::asio::awaitable<interfaces::ICache::Entries> RebuiltEntries(
    const interfaces::IApp& app, platform::Context context,
    std::chrono::steady_clock::time_point until);

// The page data of the article page of `article`, stored or not: what the
// public article page renders with "article" inside "_layout" (the editor's
// previews use it too).
boost::asio::awaitable<platform::Result<platform::view::Map>> ArticlePageData(
    const interfaces::IApp& app, platform::Context context, models::Article article);

}  // namespace quillmere::handler
