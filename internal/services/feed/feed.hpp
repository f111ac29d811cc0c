#pragma once

// The documents readers' programs and search engines fetch besides the pages:
// the Atom feed, the sitemap and robots.txt. Each is built from records
// already read from the store and from the site's public address; nothing
// here reads the request, so a built document can be cached and served to
// anyone.

#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/env.hpp"
#include "internal/models/models.hpp"
#include "platform/core/result.hpp"

namespace quillmere::feed {

// How many of the newest articles the feed carries.
inline constexpr int kFeedEntries = 20;

// The site's public address without a trailing slash: SITE_URL when set,
// else "https://" and the site's domain. A SITE_URL that is not an absolute
// http or https address of a host (no query, no fragment, no user) fails.
platform::Result<std::string> SiteURL(const interfaces::IEnv& env);

// SiteURL for the pages and documents of a running server, whose start has
// already refused a SITE_URL that fails; the default stands in for one.
std::string SiteURLOrDefault(const interfaces::IEnv& env);

// The absolute address of a path of the site; every byte of each slug that
// may not stand in a path segment is percent-encoded.
std::string ArticleURL(std::string_view site, std::string_view slug);
std::string TagURL(std::string_view site, std::string_view slug);

// A stored "YYYY-MM-DD HH:MM:SS" (UTC) as RFC 3339, "2021-03-05T14:30:00Z".
platform::Result<std::string> Rfc3339(std::string_view stored);

// The Atom 1.0 feed of `articles` (newest first, as given).
platform::Result<std::string> BuildAtom(std::string_view site,
                                        const std::vector<models::Article>& articles);

// The sitemap: the main page, the tag page of every tag in `tags`, and the
// page of every article in `articles` with its publication date.
platform::Result<std::string> BuildSitemap(std::string_view site,
                                           const std::vector<models::Tag>& tags,
                                           const std::vector<models::ArticlePreview>& articles);

// robots.txt: everything may be crawled but the administration area; names
// the sitemap.
std::string BuildRobots(std::string_view site);

// `s` as text XML 1.0 can carry: code points it forbids (C0 controls other
// than tab, line feed and carriage return; U+FFFE, U+FFFF) are dropped and
// malformed UTF-8 becomes U+FFFD.
std::string XmlText(std::string_view s);

}  // namespace quillmere::feed
