// The editor's article list: one statement for the page, one for the count,
// both built from fixed pieces with every word bound.

#include "internal/repositories/article_list.hpp"

#include <string_view>
#include <utility>

#include "platform/sql/db.hpp"

namespace quillmere::repositories {
namespace {

namespace sql = platform::sql;
using platform::Fail;

// Builds the editor's article list from two queries and also walks the articles that mention
// stored images. ListArticles gathers the WHERE text and its bound arguments side by side, counts
// the matches with them, then reuses both for the rows of one page unless that page lies past the
// end. StateCondition and Contains supply its pieces: the first gives fixed SQL, the second a
// value to bind. ForEachArticleMedia is independent of them and hands rows to a callback as they
// are read.
std::string_view StateCondition(ArticleState state) {
  switch (state) {
    case ArticleState::kDraft:
      return " AND is_active = 0";
    case ArticleState::kPublished:
      return " AND is_active = 1";
    case ArticleState::kAll:
      break;
  }
  return "";
}

// A LIKE pattern that finds `word` anywhere, its own wildcards escaped.
std::string Contains(std::string_view word) {
  // "50%" becomes "%50\%%": only the outer percent signs stay wildcards, since LIKE takes the
  // backslash as its escape by default.
  std::string out = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

interfaces::Async<ArticleListPage> ListArticles(sql::DB& db, platform::Context ctx,
                                                const ArticleListQuery& query) {
  // Always true, so each later condition can be appended with AND, and a query without words or
  // state is still valid.
  std::string where = " WHERE 1 = 1";
  std::vector<sql::Arg> args;
  for (std::size_t i = 0; i < query.words.size() && i < kArticleListMaxWords; ++i) {
    where += " AND title LIKE ?";
    args.emplace_back(Contains(query.words[i]));
  }
  where += StateCondition(query.state);

  ArticleListPage page;
  // args is passed without a move because the page query needs the same values again, followed by
  // its limit and offset.
  sql::Row count = co_await db.QueryRow(ctx, "SELECT COUNT(*) FROM article" + where, args);
  if (platform::Error err = count.Scan({&page.total})) co_return Fail(err);

  // A page beyond the last is known before its first row's place is
  // reckoned, which for any page number then fits.
  const std::int64_t index = query.page < 1 ? 0 : query.page - 1;
  // Rounds up to whole pages: 101 articles give 150 / 50 = 3, so index 3 (page 4) returns here
  // with the total and no rows. A total of 0 gives 0 pages and ends here too.
  if (index >= (page.total + kArticleListPageSize - 1) / kArticleListPageSize) co_return page;
  const std::int64_t first = index * kArticleListPageSize;
  args.emplace_back(static_cast<long long>(kArticleListPageSize));
  args.emplace_back(static_cast<long long>(first));
  auto rows =
      co_await db.Query(ctx,
                        "SELECT id, url, publish_time, title, is_active, text FROM article" +
                            where + " ORDER BY publish_time DESC, id DESC LIMIT ? OFFSET ?",
                        std::move(args));
  if (!rows) co_return Fail(rows.error());
  while (rows->Next()) {
    ArticleListRow& r = page.rows.emplace_back();
    if (platform::Error err =
            rows->Scan({&r.ID, &r.URL, &r.PublishTime, &r.Title, &r.IsActive, &r.Text})) {
      co_return Fail(err);
    }
  }
  if (rows->Err()) co_return Fail(rows->Err());
  co_return page;
}

// `each` is held by reference across the awaits, so it must live until the awaitable finishes.
// NULL columns are skipped by CONCAT_WS, so Texts may hold fewer than four parts.
boost::asio::awaitable<platform::Error> ForEachArticleMedia(
    sql::DB& db, platform::Context ctx, const std::function<void(const ArticleMedia&)>& each) {
  constexpr std::string_view kMedia =
      "SELECT id, title, CONCAT_WS(CHAR(10), text, text_markdown, preview_text, image) FROM "
      "article "
      "WHERE text LIKE '%/media/%' OR text_markdown LIKE '%/media/%' "
      "OR preview_text LIKE '%/media/%' OR image LIKE '%/media/%' ORDER BY id";
  auto rows = co_await db.Query(ctx, kMedia);
  if (!rows) co_return rows.error();
  ArticleMedia a;
  while (rows->Next()) {
    if (platform::Error err = rows->Scan({&a.ID, &a.Title, &a.Texts})) co_return err;
    each(a);
  }
  co_return rows->Err();
}

}  // namespace quillmere::repositories
