#pragma once

// The feed, the sitemap and robots.txt: the documents the public site serves
// besides its pages.

#include <string_view>

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler {

// Cache keys of the feed and the sitemap; they begin with neither "tag" nor
// "article", so no page slug can meet them.
inline constexpr std::string_view kFeedKey = "feed.xml";
inline constexpr std::string_view kSitemapKey = "sitemap.xml";

// GET /feed.xml — the Atom feed of the newest active articles.
platform::http::Handler FeedHandler(const interfaces::IApp& app);

// GET /sitemap.xml — the main page, every tag in use, every active article.
platform::http::Handler SitemapHandler(const interfaces::IApp& app);

// GET /robots.txt — composed once, when the route table is built.
platform::http::Handler RobotsHandler(const interfaces::IApp& app);

}  // namespace quillmere::handler
