#pragma once

// The public pages' request functions (main, tag and article pages) and the
// cache keys their pages are kept under.

#include <string_view>

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler {

// Cache keys of the public pages. Tag and article pages append their slug.
inline constexpr std::string_view kMainPageKey = "all-preview-articles";
inline constexpr std::string_view kTagPageKeyPrefix = "tag";
inline constexpr std::string_view kArticlePageKeyPrefix = "article";
// With PAGE_SIZE, the further pages of the main page and of each tag page:
// "paged-main:N" and "paged-tag:N:" + slug (no other key begins so).
inline constexpr std::string_view kPagedMainKeyPrefix = "paged-main:";
inline constexpr std::string_view kPagedTagKeyPrefix = "paged-tag:";
// The article pages' sidebars, read once after each flush and shared by
// every article page built until the next one.
inline constexpr std::string_view kSidebarsKey = "sidebars";

// GET / — the previews of every active article, newest first.
platform::http::Handler MainPageHandler(const interfaces::IApp& app);

// GET /tag/:tag — the previews of the active articles that carry one tag.
platform::http::Handler TagHandler(const interfaces::IApp& app);

// With PAGE_SIZE: GET /page/:page, page N of the main page, and GET
// /tag/:tag/page/:page, page N of a tag page, each kept like the first.
// Page 1 answers 301 to the list's own address; a number that is not a page
// (0, a leading zero, past the last page) is not found.
platform::http::Handler MainPageNumberHandler(const interfaces::IApp& app);
platform::http::Handler TagPageNumberHandler(const interfaces::IApp& app);

// GET /article/:article — one active article with the three newest articles
// and every tag in use beside it.
platform::http::Handler ArticleHandler(const interfaces::IApp& app);

}  // namespace quillmere::handler
