// The site's public addresses: the site's own from SITE_URL, and those of
// its pages.

#include "internal/site/site.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "internal/helpers/datetime.hpp"
#include "platform/core/text.hpp"

namespace quillmere::site {
namespace {

using platform::Error;
using platform::Fail;

// Builds the site's absolute addresses and formats stored times for publication. ParseSiteURL
// checks the setting and strips its trailing slashes; the result is the `site` that ArticleURL and
// TagURL pass here, where a prefix starting with a slash and the encoded slug are appended. A
// slash inside a slug is encoded too, so "a/b" becomes "a%2Fb" and stays one segment.
std::string PathURL(std::string_view site, std::string_view prefix, std::string_view slug) {
  std::string out(site);
  out += prefix;
  out += boost::urls::encode(slug, boost::urls::pchars);
  return out;
}

}  // namespace

std::string DefaultSiteURL() { return "https://" + std::string(kSiteDomain); }

platform::Result<std::string> ParseSiteURL(std::string_view setting) {
  std::string_view value = platform::text::TrimSpace(setting);
  if (value.empty()) return DefaultSiteURL();
  auto parsed = boost::urls::parse_absolute_uri(value);
  const auto bad = [&](std::string_view why) {
    return Fail(Error("SITE_URL \"" + std::string(value) + "\": " + std::string(why)));
  };
  if (!parsed) return bad("not an absolute address");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return bad("the scheme must be http or https");
  }
  // The grammar also accepts an address with no authority, such as "http:x", and one with an empty
  // host.
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return bad("no host");
  // Page paths are appended to the end of the address, so after a query they would become part of
  // it.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return bad("no user, query or fragment may follow the host");
  }
  if (parsed->has_port()) {
    // The grammar takes any run of digits, none included; a TCP port is
    // 1 to 65535.
    std::string_view port = parsed->port();
    unsigned long number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Refuses "host:" with nothing after the colon, port 0, 65536, and runs of digits too long for
    // the type, which from_chars reports as an error.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
      return bad("the port must be a number from 1 to 65535");
    }
  }
  // A path in the setting is kept: one ending in "/blog/" gives pages under "/blog/article/".
  std::string site(value);
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string ArticleURL(std::string_view site, std::string_view slug) {
  return PathURL(site, "/article/", slug);
}

std::string TagURL(std::string_view site, std::string_view slug) {
  return PathURL(site, "/tag/", slug);
}

// A stored value that does not parse passes its error on to the caller.
platform::Result<std::string> Rfc3339(std::string_view stored) {
  auto parsed = helpers::ParseDateTime(stored);
  if (!parsed) return Fail(parsed.error());
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(*parsed)};
  // Flooring rounds towards the past, so the time of day is never negative, even before 1970: one
  // hour before the epoch is 1969-12-31 plus 23 hours.
  std::chrono::hh_mm_ss time{*parsed - std::chrono::floor<std::chrono::days>(*parsed)};
  // A four-digit year makes 20 characters and the terminating null.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(buf);
}

}  // namespace quillmere::site
