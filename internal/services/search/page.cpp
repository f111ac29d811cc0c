// The results page: the request's parameters, the refusals, the results
// and their pages in the public layout.

#include "internal/services/search/page.hpp"

#include <charconv>

#include "internal/helpers/datetime.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/search/search.hpp"
#include "internal/site/site.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/view/value.hpp"

namespace quillmere::search {
namespace {

using platform::Error;
using platform::view::List;
using platform::view::Map;
using platform::view::Value;

constexpr std::string_view kNothingFound = "ничего не найдено";

// Turns '+' into a space before the percent escapes are decoded; the other order would lose an
// escaped plus. "C%2B%2B" comes out as "C++", while a bare "C++" becomes "C" and two spaces. An
// empty optional means the escapes did not decode, and ReadParams then sets `bad`.
std::optional<std::string> Decode(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return platform::text::PercentDecode(plus);
}

// "/search?q=…&page=N" with the query escaped for an address.
std::string PageURL(std::string_view query, std::size_t page) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "/search?q=";
  // Unsigned, because std::isalnum needs a non-negative value and c >> 4 must stay an index from 0
  // to 15.
  for (unsigned char c : query) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      url.push_back('+');
    } else {
      // Works on bytes, not characters: "ё" is D1 91 in UTF-8 and gives "%D1%91". A plus is
      // escaped here too, so "Go C++" becomes "Go+C%2B%2B", which Decode turns back into the same
      // query.
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  if (page > 1) url += "&page=" + std::to_string(page);
  return url;
}

// The values shared by results and refusals. SearchPage adds to this map or overwrites parts of it
// before Answer renders it.
Map Frame(std::string_view query) {
  Map map;
  map["headTitle"] = std::string(site::kSiteTitle);
  map["headDescription"] = "поиск по статьям";
  map["headKeywords"] = "поиск, статьи, блог";
  map["pageTitle"] = "Поиск";
  map["noindex"] = true;
  map["searchQuery"] = std::string(query);
  map["windowTitle"] = query.empty() ? std::string("Поиск") : "Поиск: " + std::string(query);
  return map;
}

Value HitValue(const Hit& h) {
  Map m;
  m["url"] = h.url;
  m["title"] = h.title;
  if (auto t = helpers::ParseDateTime(h.publish_time)) {
    m["date"] = helpers::FormatDateStr(*t);
  } else {
    // A time that does not parse is shown as stored, so the result is not lost over its date.
    m["date"] = h.publish_time;
  }
  List tags;
  for (const Tag& t : h.tags) {
    Map tm;
    tm["name"] = t.name;
    tm["url"] = t.url;
    tags.emplace_back(std::move(tm));
  }
  m["tags"] = std::move(tags);
  // Xapian escapes the text of a snippet; the only markup in it is <mark>.
  m["snippet"] = platform::view::Html{h.snippet};
  return Value(std::move(m));
}

// The page's answer: status, headers, the results page rendered.
Error Answer(platform::http::Ctx& ctx, int status, Map map) {
  ctx.Status(status);
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.SetHeader("X-Robots-Tag", "noindex");
  return ctx.Render("search", Value(std::move(map)), "_layout");
}

}  // namespace

// Splits the query string by hand, so that an absent parameter (no value) differs from an empty
// one: "/search" leaves q unset, while "/search?q" and "/search?q=" set it to "". Other names are
// ignored.
SearchParams ReadParams(std::string_view target) {
  SearchParams p;
  std::size_t qm = target.find('?');
  if (qm == std::string_view::npos) return p;
  std::string_view rest = target.substr(qm + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string>* slot = name == "q" ? &p.q : name == "page" ? &p.page : nullptr;
    // The first of repeated parameters wins: "q=a&q=b" searches for "a". A value that failed to
    // decode still fills its slot, so a later one cannot replace it.
    if (slot == nullptr || slot->has_value()) continue;
    auto value = Decode(raw);
    if (!value) {
      p.bad = true;
      *slot = std::string();
      continue;
    }
    *slot = std::move(*value);
  }
  return p;
}

// The returned handler keeps a reference to `service`, which must outlive it. Whether the editor
// is on is read once, here, not on each request.
platform::http::Handler SearchPage(const interfaces::IApp& app, const Service& service) {
  // With the editor on, an article whose publication time is still to come
  // is no result until it comes (the index holds it already).
  const bool scheduled = editor::IsOn(app.GetEnvService());
  return [&service, scheduled](platform::http::Ctx& ctx) -> boost::asio::awaitable<Error> {
    SearchParams params = ReadParams(ctx.OriginalUrl());
    const std::string query = params.q.value_or("");
    // The frame gets no query when either parameter failed to decode, so the form comes back
    // blank.
    Map map = Frame(params.bad ? "" : query);
    if (params.bad) {
      map["message"] = std::string(ProblemText(QueryProblem::kBadEncoding));
      co_return Answer(ctx, 400, std::move(map));
    }
    // The address alone (the header form sent nothing yet) is the form.
    if (!params.q) {
      map["message"] = std::string(ProblemText(QueryProblem::kEmpty));
      co_return Answer(ctx, 200, std::move(map));
    }
    auto parsed = ParseQuery(query);
    if (!parsed) {
      // An over-long query is not shown back in full.
      if (parsed.error() == QueryProblem::kTooLong) {
        map["searchQuery"] = std::string();
        map["windowTitle"] = "Поиск";
      }
      map["message"] = std::string(ProblemText(parsed.error()));
      co_return Answer(ctx, ProblemStatus(parsed.error()), std::move(map));
    }
    std::size_t page = 1;
    if (params.page) {
      const std::string& s = *params.page;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), page);
      // The whole value must be a number: "2x" stops before its end, an empty "page=" has no
      // digits, and a number too large for size_t sets ec. All of them answer 400, as 0 does.
      if (ec != std::errc() || p != s.data() + s.size() || page < 1 || page > kMaxPage) {
        map["message"] = "Номер страницы — число от 1 до " + std::to_string(kMaxPage) + ".";
        co_return Answer(ctx, 400, std::move(map));
      }
    }
    // Pages count from 1 and matches from 0, so page 3 skips two full pages. `parsed` is given
    // away here; the links below are built from `query`.
    auto found = co_await service.Find(std::move(*parsed), (page - 1) * kPageSize, kPageSize);
    if (!found) {
      // Being busy or having no index answers 503 like other failures, but is not logged.
      if (found.error() != BusyError && found.error() != NoIndexError) {
        platform::Log(found.error().Text());
      }
      ctx.SetHeader("Retry-After", "5");
      map["message"] = "Поиск сейчас недоступен, попробуйте через минуту.";
      co_return Answer(ctx, 503, std::move(map));
    }
    // Pages only as far as the matches surely reach.
    const std::size_t pages = (found->at_least + kPageSize - 1) / kPageSize;
    // A page past the last match is a 404, while an empty first page is still rendered, with its
    // message.
    if (found->hits.empty() && page > 1) co_return platform::http::NotFound();
    List hits;
    const std::string now = scheduled ? helpers::LocalNow() : std::string();
    for (const Hit& h : found->hits) {
      // Compared as text, which follows time only while both strings share one layout. An article
      // due at this very second is kept.
      if (scheduled && h.publish_time > now) continue;
      hits.push_back(HitValue(h));
    }
    map["results"] = std::move(hits);
    map["total"] = static_cast<long long>(found->total);
    if (!found->exact) map["about"] = true;
    if (found->total == 0) map["nothing"] = std::string(kNothingFound);
    if (pages > 1) {
      map["page"] = static_cast<long long>(page);
      // Capped at kMaxPage, as is the next link, since the check above refuses a higher page
      // number.
      map["pages"] = static_cast<long long>(std::min(pages, kMaxPage));
      if (page > 1) map["prevURL"] = PageURL(query, page - 1);
      if (page < std::min(pages, kMaxPage)) map["nextURL"] = PageURL(query, page + 1);
    }
    co_return Answer(ctx, 200, std::move(map));
  };
}

}  // namespace quillmere::search

namespace quillmere::search {

// The handler refers to this Service, so it must not be called after the Service is gone.
platform::http::Handler Service::PageHandler(const interfaces::IApp& app) const {
  return SearchPage(app, *this);
}

}  // namespace quillmere::search
