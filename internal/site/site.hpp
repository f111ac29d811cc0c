#pragma once

// The site itself: its name, its domain and its public addresses. Every part
// that names the site or links to one of its pages takes them from here.

#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace quillmere::site {

// The site's domain, named at the end of the alert mail's subject.
inline constexpr std::string_view kSiteDomain = "kvernolist.ru";

// The site's fixed title, carried by every public page and the error page.
inline constexpr std::string_view kSiteTitle = "Квернолист";

// The public address when SITE_URL is not set: "https://" and the domain.
std::string DefaultSiteURL();

// The site's public address without a trailing slash, from the SITE_URL
// setting (surrounding spaces aside): the setting when set, else
// DefaultSiteURL. A setting that is not an absolute http or https address of
// a host (no query, no fragment, no user) fails with
// `SITE_URL "<setting>": <why>`. The start checks it once and keeps the
// result.
platform::Result<std::string> ParseSiteURL(std::string_view setting);

// The absolute address of a path of the site; every byte of each slug that
// may not stand in a path segment is percent-encoded.
std::string ArticleURL(std::string_view site, std::string_view slug);
std::string TagURL(std::string_view site, std::string_view slug);

// A stored "YYYY-MM-DD HH:MM:SS" (UTC) as RFC 3339, "2021-03-05T14:30:00Z".
platform::Result<std::string> Rfc3339(std::string_view stored);

}  // namespace quillmere::site
