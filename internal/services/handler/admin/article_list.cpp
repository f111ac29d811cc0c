// The editor's article list: the query read from the address, one page read
// from the store, the links that keep the query.

#include "internal/services/handler/admin/article_list.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/helpers/datetime.hpp"
#include "internal/helpers/reading.hpp"
#include "internal/repositories/article_list.hpp"
#include "platform/core/text.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::view::List;
using platform::view::Map;
using platform::view::Value;
using repositories::ArticleState;

// Turns the query of the address into a store query, fetches one page of articles and builds the
// map for the view. ArticleListData takes q, state and page through QueryParam, cuts q into words
// for the store and looks state up in kStates. The same table gives the filter links, so one row
// there makes a state both accepted and offered. ListURL writes the links from q and state, which
// is why both are kept as text beside the parsed query.
struct StateName {
  ArticleState state;
  std::string_view value;  // in the address
  std::string_view label;
};
// The row with the empty value is needed for the plain address: an absent state is read as "" and
// must be found here.
constexpr StateName kStates[] = {
    {ArticleState::kAll, "", "Все"},
    {ArticleState::kDraft, "draft", "Черновики"},
    {ArticleState::kPublished, "published", "Опубликованные"},
};

// The decoded value of the query parameter `name`; nullopt when absent.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  // The last of repeated keys wins: "?page=2&page=3" gives "3". Keys are compared undecoded, and a
  // key without '=' counts as present with an empty value.
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::optional<std::string> found;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Pluses become blanks before the decoding, so a plus written as %2B survives: "a+b%2Bc" gives
    // "a b+c".
    for (char& c : raw) {
      if (c == '+') c = ' ';
    }
    std::optional<std::string> decoded = platform::text::PercentDecode(raw);
    found = decoded ? std::move(*decoded) : std::move(raw);
  }
  return found;
}

// Runs of blanks and blanks at either end make no empty word: "  foo  bar " gives two words, a
// text of blanks none.
std::vector<std::string> Words(std::string_view q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    std::size_t start = q.find_first_not_of(" \t\r\n\f\v", i);
    if (start == std::string_view::npos) break;
    std::size_t end = q.find_first_of(" \t\r\n\f\v", start);
    if (end == std::string_view::npos) end = q.size();
    out.emplace_back(q.substr(start, end - start));
    i = end;
  }
  return out;
}

// "%XX" for every byte of `s` that is not an unreserved character.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned because a negative char, shifted, would index before the start
  // of kHex. A blank (0x20) becomes %20.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The list's address for a query: only what differs from the defaults.
std::string ListURL(std::string_view q, std::string_view state, std::int64_t page) {
  std::string url = "/admin";
  char sep = '?';
  // The first pair follows '?', later ones '&': "a b", "draft" and 2 give
  // /admin?q=a%20b&state=draft&page=2. Values are added as they come, so q is escaped by the
  // caller; a state is one of the plain words in kStates.
  auto add = [&](std::string_view key, std::string_view value) {
    url += sep;
    url += key;
    url += '=';
    url += value;
    sep = '&';
  };
  if (!q.empty()) add("q", Escape(q));
  if (!state.empty()) add("state", state);
  if (page > 1) add("page", std::to_string(page));
  return url;
}

}  // namespace

boost::asio::awaitable<platform::Result<Map>> ArticleListData(const interfaces::IApp& app,
                                                              const platform::http::Ctx& ctx) {
  const std::string_view target = ctx.OriginalUrl();
  repositories::ArticleListQuery query;
  const std::string q = QueryParam(target, "q").value_or("");
  query.words = Words(q);

  const std::string state = QueryParam(target, "state").value_or("");
  const StateName* chosen = nullptr;
  // `chosen` points into kStates itself, which lets the filter loop below find the current one by
  // address.
  for (const StateName& s : kStates) {
    if (s.value == state) chosen = &s;
  }
  if (!chosen) co_return platform::Fail(platform::http::NotFound());
  query.state = chosen->state;

  if (auto page = QueryParam(target, "page")) {
    std::int64_t n = 0;
    // The whole text must be a number: "2x" stops before the end, an empty text or one too large
    // for 64 bits sets ec, and "0" or "-1" fails the lower bound.
    auto [end, ec] = std::from_chars(page->data(), page->data() + page->size(), n);
    if (ec != std::errc() || end != page->data() + page->size() || n < 1) {
      co_return platform::Fail(platform::http::NotFound());
    }
    query.page = n;
  }

  auto found = co_await repositories::ListArticles(app.GetDBService(), ctx.Context(), query);
  if (!found) co_return platform::Fail(found.error());
  const std::int64_t size = repositories::kArticleListPageSize;
  // Rounded up, and at least 1 so that an empty list still has a first page: at 50 to a page, 0
  // and 50 articles give 1 page, 51 give 2.
  const std::int64_t pages = std::max<std::int64_t>(1, (found->total + size - 1) / size);
  // The total comes with the rows, so a page past the end can be refused only after the read.
  if (query.page > pages) co_return platform::Fail(platform::http::NotFound());

  List rows;
  rows.reserve(found->rows.size());
  for (repositories::ArticleListRow& r : found->rows) {
    // A single publish time that does not parse fails the whole list.
    auto t = helpers::ParseDateTime(r.PublishTime);
    if (!t) co_return platform::Fail(t.error());
    Map row;
    row["ID"] = static_cast<long long>(r.ID);
    row["URL"] = std::move(r.URL);
    row["Title"] = std::move(r.Title);
    row["PublishTime"] = helpers::FormatDateStr(*t);
    row["IsActive"] = r.IsActive;
    row["ReadingTime"] =
        helpers::ReadingTime(helpers::ReadingMinutes(helpers::CountHTMLWords(r.Text)));
    rows.emplace_back(std::move(row));
  }

  List filters;
  for (const StateName& s : kStates) {
    // A filter keeps the words but starts at page 1, since the current page may lie past the end
    // of another state's list.
    filters.emplace_back(Map{{"Label", std::string(s.label)},
                             {"Href", ListURL(q, s.value, 1)},
                             {"Current", &s == chosen}});
  }

  Map map;
  map["articles"] = Value(std::move(rows));
  map["q"] = q;
  map["state"] = state;
  map["filters"] = Value(std::move(filters));
  map["total"] = static_cast<long long>(found->total);
  map["page"] = static_cast<long long>(query.page);
  map["pages"] = static_cast<long long>(pages);
  map["prevURL"] = query.page > 1 ? ListURL(q, state, query.page - 1) : std::string();
  map["nextURL"] = query.page < pages ? ListURL(q, state, query.page + 1) : std::string();
  // The words are asked, not q: a q of blanks alone gives none and narrows nothing.
  map["searched"] = !query.words.empty() || chosen->state != ArticleState::kAll;
  co_return map;
}

}  // namespace quillmere::handler::admin
