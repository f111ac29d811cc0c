#pragma once

// The documents readers' programs and search engines fetch besides the pages:
// the Atom feed, the sitemap and robots.txt. Each is built from records
// already read from the store and from the site's public address (see
// internal/site/site.hpp); nothing
// here reads the request, so a built document can be cached and served to
// anyone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "platform/core/result.hpp"

namespace quillmere::feed {

// How many of the newest articles the feed carries.
inline constexpr int kFeedEntries = 20;

// An article's id to the local time of its last change (the editor keeps
// it); an article it does not name was last changed when it was published.
using LastChanges = std::map<std::int64_t, std::string>;

// The Atom 1.0 feed of `articles` (newest first, as given): each entry's
// <updated> is its last change, the feed's the latest of those.
platform::Result<std::string> BuildAtom(std::string_view site,
                                        const std::vector<models::Article>& articles,
                                        const LastChanges* changes = nullptr);

// The sitemap: the main page, the tag page of every tag in `tags`, and the
// page of every article in `articles` with the date of its last change.
platform::Result<std::string> BuildSitemap(std::string_view site,
                                           const std::vector<models::Tag>& tags,
                                           const std::vector<models::ArticlePreview>& articles,
                                           const LastChanges* changes = nullptr);

// robots.txt: everything may be crawled but the administration area; names
// the sitemap.
std::string BuildRobots(std::string_view site);

// `s` as text XML 1.0 can carry: code points it forbids (C0 controls other
// than tab, line feed and carriage return; U+FFFE, U+FFFF) are dropped and
// malformed UTF-8 becomes U+FFFD.
std::string XmlText(std::string_view s);

}  // namespace quillmere::feed
