// The article and tag stores: their fixed statements and the rows scanned
// into records.

#include "internal/repositories/repositories.hpp"

#include <algorithm>
#include <unordered_set>

#include "internal/helpers/datetime.hpp"
#include "internal/mapper/nullable.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::repositories {

namespace {

namespace sql = platform::sql;
using mapper::ScanNullable;
using platform::Fail;

// The columns come in the order in which ScanPreview lists its targets, since a scan matches by
// position and not by name. A column added or moved here has to be added or moved there and in the
// three other preview statements.
constexpr std::string_view kAllPreview =
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = 1 "
    "ORDER BY publish_time DESC";
// Nothing here removes repeats: an article linked twice to the tag yields two rows and so appears
// twice in the list.
constexpr std::string_view kPreviewByTagID =
    "SELECT a.id, a.url, a.publish_time, a.title, a.preview_text, a.image FROM article a, "
    "article_tag at WHERE a.is_active = 1 AND at.article_id = a.id AND at.tag_id = ? ORDER BY "
    "a.publish_time DESC";
// There is no is_active condition, so a hidden article is found too and the caller has to look at
// IsActive. The ten columns follow the order of ReadArticle, where image comes before text, unlike
// the previews.
constexpr std::string_view kArticleByURL =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE url = ? LIMIT 1";
// GetByURLs: kArticlesByURLs and one placeholder per address, each
// after the first with a comma, and the closing parenthesis.
constexpr std::string_view kArticlesByURLs =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE url IN (?";
constexpr std::string_view kArticleByID =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE id = ? LIMIT 1";
constexpr std::string_view kNewest =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE is_active = 1 ORDER BY publish_time DESC LIMIT ?";

// The editor's public lists: only articles whose publication time has come
// (the first argument, the local time).
constexpr std::string_view kAllPreviewDue =
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = 1 "
    "AND publish_time <= ? ORDER BY publish_time DESC";
// The time is the first placeholder and the tag the second, which is the order GetPreviewByTagID
// passes them in. Swapping the two conditions means swapping the arguments as well.
constexpr std::string_view kPreviewByTagIDDue =
    "SELECT a.id, a.url, a.publish_time, a.title, a.preview_text, a.image FROM article a, "
    "article_tag at WHERE a.is_active = 1 AND a.publish_time <= ? AND at.article_id = a.id AND "
    "at.tag_id = ? ORDER BY a.publish_time DESC";
constexpr std::string_view kNewestDue =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE is_active = 1 AND publish_time <= ? ORDER BY publish_time DESC "
    "LIMIT ?";
// GROUP BY folds the many link rows of one tag into a single row. The join with tag also drops
// links whose tag no longer exists.
constexpr std::string_view kTagAllUsedDue =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id IN(SELECT id FROM article WHERE is_active = 1 AND publish_time <= ?) "
    "GROUP BY t.id";

constexpr std::string_view kTagAll = "SELECT id, url, tag FROM tag";
constexpr std::string_view kTagAllUsed =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id IN(SELECT id FROM article WHERE is_active = 1) GROUP BY t.id";
constexpr std::string_view kTagByArticleID =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id = ?";
constexpr std::string_view kTagByID = "SELECT id, url, tag FROM tag WHERE id = ? LIMIT 1";
constexpr std::string_view kTagByURL = "SELECT id, url, tag FROM tag WHERE url = ? LIMIT 1";
// Counts link rows alone, without looking at the article or at the tag table. A tag linked only to
// a hidden article therefore counts as used here while kTagAllUsed leaves it out.
constexpr std::string_view kTagIsUsed = "SELECT COUNT(tag_id) FROM article_tag WHERE tag_id = ?";
constexpr std::string_view kTagAdd = "INSERT INTO tag (tag, url) VALUES (?, ?)";
constexpr std::string_view kTagUpdate = "UPDATE tag SET tag = ?, url = ? WHERE id = ?";
// Removes the tag row only; this statement does not touch the rows of article_tag that name it.
constexpr std::string_view kTagDelete = "DELETE FROM tag WHERE id = ?";

// Argument lists are built outside co_await expressions (g++ 12 mishandles
// initializer lists inside them).
template <class... A>
std::vector<sql::Arg> Args(A&&... a) {
  std::vector<sql::Arg> out;
  // The fold over the comma operator below appends from left to right, so the arguments end up in
  // the order of the question marks in the statement.
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

// Reads every row into a fresh T with `scan`. The first scan error, or an
// error met while advancing, drops the whole list; the rows are closed on
// every way out.
template <class T, class Scan>
platform::Result<std::vector<T>> ReadAll(sql::Rows& rows, Scan scan) {
  std::vector<T> out;
  out.reserve(rows.Size());
  while (rows.Next()) {
    // A new item for each row keeps a value of the previous row from showing through, and leaves
    // nothing behind when the item is moved into the list.
    T item;
    if (platform::Error err = scan(rows, item)) {
      rows.Close();
      return Fail(err);
    }
    out.push_back(std::move(item));
  }
  // Next() returns false both at the end of the rows and on a failure, so Err() has to tell the
  // two apart. Without this check a list cut short would pass for a complete one.
  platform::Error err = rows.Err();
  rows.Close();
  if (err) return Fail(err);
  return out;
}

// Only the preview text and the image may be NULL. A NULL in one of the plain targets is a scan
// error, and ReadAll then gives up the whole list.
platform::Error ScanPreview(const sql::Rows& rows, models::ArticlePreview& p) {
  return rows.Scan({&p.ID, &p.URL, &p.PublishTime, &p.Title, ScanNullable(p.PreviewText),
                    ScanNullable(p.Image)});
}

platform::Error ScanTag(const sql::Rows& rows, models::Tag& t) {
  return rows.Scan({&t.ID, &t.URL, &t.Tag});
}

// Scans one article from a single-row read or from the current row of a list.
template <class Source>
platform::Result<models::Article> ReadArticle(Source& row) {
  models::Article a;
  // Ten targets for the ten columns of the full article statements, by position. Image, preview
  // text and the two meta fields accept NULL; the others turn it into an error.
  if (platform::Error err =
          row.Scan({&a.ID, &a.URL, &a.PublishTime, &a.Title, ScanNullable(a.Image), &a.Text,
                    ScanNullable(a.PreviewText), ScanNullable(a.MetaKeywords),
                    ScanNullable(a.MetaDescription), &a.IsActive})) {
    return Fail(err);
  }
  return a;
}

platform::Result<models::Tag> ReadTag(sql::Row& row) {
  models::Tag t;
  // QueryRow hands back a plain row and not a Result, so a failed query, a cancelled context or a
  // missing row first shows up here, as the error of Scan.
  if (platform::Error err = row.Scan({&t.ID, &t.URL, &t.Tag})) return Fail(err);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// articleRepository

interfaces::Async<std::vector<models::ArticlePreview>> articleRepository::GetAllPreview(
    platform::Context ctx) const {
  if (scheduled_) {
    // The local time is taken anew for every call, so an article enters the list with the first
    // call at or after its publication time, with no other step needed.
    auto args = Args(helpers::LocalNow());
    auto rows = co_await db_.Query(ctx, kAllPreviewDue, std::move(args));
    if (!rows) co_return Fail(rows.error());
    co_return ReadAll<models::ArticlePreview>(*rows, ScanPreview);
  }
  auto rows = co_await db_.Query(ctx, kAllPreview);
  if (!rows) co_return Fail(rows.error());
  co_return ReadAll<models::ArticlePreview>(*rows, ScanPreview);
}

interfaces::Async<models::Article> articleRepository::GetByID(platform::Context ctx,
                                                              std::int64_t ID) const {
  auto args = Args(ID);
  sql::Row row = co_await db_.QueryRow(ctx, kArticleByID, std::move(args));
  co_return ReadArticle(row);
}

interfaces::Async<models::Article> articleRepository::GetByURL(platform::Context ctx,
                                                               std::string url) const {
  auto args = Args(std::move(url));
  sql::Row row = co_await db_.QueryRow(ctx, kArticleByURL, std::move(args));
  co_return ReadArticle(row);
}

interfaces::Async<std::vector<models::ArticlePreview>> articleRepository::GetPreviewByTagID(
    platform::Context ctx, std::int64_t tagID) const {
  // The flag picks the arguments here and the statement below, and both choices must agree: the
  // scheduled statement has two placeholders, the plain one has one.
  auto args = scheduled_ ? Args(helpers::LocalNow(), tagID) : Args(tagID);
  auto rows =
      co_await db_.Query(ctx, scheduled_ ? kPreviewByTagIDDue : kPreviewByTagID, std::move(args));
  if (!rows) co_return Fail(rows.error());
  co_return ReadAll<models::ArticlePreview>(*rows, ScanPreview);
}

interfaces::Async<std::vector<models::Article>> articleRepository::GetNewest(
    platform::Context ctx, std::int64_t limit) const {
  auto args = scheduled_ ? Args(helpers::LocalNow(), limit) : Args(limit);
  auto rows = co_await db_.Query(ctx, scheduled_ ? kNewestDue : kNewest, std::move(args));
  if (!rows) co_return Fail(rows.error());
  std::vector<models::Article> out;
  out.reserve(rows->Size());
  // The same loop as ReadAll, written out because ReadArticle returns its record instead of
  // filling one. One row that fails to convert fails the whole list, unlike in GetByURLs.
  while (rows->Next()) {
    auto a = ReadArticle(*rows);
    if (!a) {
      rows->Close();
      co_return Fail(a.error());
    }
    out.push_back(std::move(*a));
  }
  platform::Error err = rows->Err();
  rows->Close();
  if (err) co_return Fail(err);
  co_return out;
}

// Returns what could be read and does not report errors of its own: the result may be shorter than
// the request. The articles come in the order the server sends them, not in that of `urls`, so a
// caller has to match them by address.
interfaces::Async<std::vector<models::Article>> articleRepository::GetByURLs(
    platform::Context ctx, std::vector<std::string> urls) const {
  std::vector<models::Article> out;
  out.reserve(urls.size());
  std::unordered_set<std::string> seen;  // the stored addresses read
  // With 207 addresses the rounds start at 0, 100 and 200 and ask for 100, 100 and 7. An empty
  // request runs no round, so n is at least 1 and the statement never ends in an empty IN list.
  for (std::size_t first = 0; first < urls.size(); first += kURLsPerRead) {
    const std::size_t n = std::min(kURLsPerRead, urls.size() - first);
    std::string statement(kArticlesByURLs);
    // The base text already holds the first placeholder, so n - 1 more are added: n = 3 gives
    // "(?,?,?)".
    for (std::size_t i = 1; i < n; ++i) statement += ",?";
    statement += ')';
    std::vector<sql::Arg> args;
    args.reserve(n);
    // `urls` is this coroutine's own copy and each element is visited once, so its strings can be
    // moved out.
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(std::move(urls[first + i]));
    auto rows = co_await db_.Query(ctx, statement, std::move(args));
    // A failed statement loses only its own addresses; the following ones are still tried.
    if (!rows) continue;
    // A row that does not convert costs its own article only; a failure
    // while advancing, the statement's every article.
    const std::size_t before = out.size();
    while (rows->Next()) {
      auto a = ReadArticle(*rows);
      // The server may match an address in another letter case, so two statements can return the
      // same article; the stored address, not the requested one, identifies it. The insert copies
      // URL before the move empties the record.
      if (a && seen.insert(a->URL).second) out.push_back(std::move(*a));
    }
    if (rows->Err()) {
      // The dropped articles must leave `seen` too, or a later statement returning one of them
      // would skip it as a repeat. This has to run before the resize, which destroys the addresses
      // it reads.
      for (std::size_t i = before; i < out.size(); ++i) seen.erase(out[i].URL);
      out.resize(before);
    }
    rows->Close();
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// tagRepository

boost::asio::awaitable<platform::Error> tagRepository::Add(platform::Context ctx,
                                                           models::Tag m) const {
  // The record's ID is not sent: the server makes the new one.
  auto args = Args(std::move(m.Tag), std::move(m.URL));
  auto r = co_await db_.Exec(ctx, kTagAdd, std::move(args));
  co_return r ? platform::Error() : r.error();
}

boost::asio::awaitable<platform::Error> tagRepository::Delete(platform::Context ctx,
                                                              std::int64_t ID) const {
  auto args = Args(ID);
  auto r = co_await db_.Exec(ctx, kTagDelete, std::move(args));
  // The number of rows touched is not looked at, so deleting an ID that no tag has also counts as
  // success.
  co_return r ? platform::Error() : r.error();
}

interfaces::Async<std::vector<models::Tag>> tagRepository::GetAll(platform::Context ctx) const {
  auto rows = co_await db_.Query(ctx, kTagAll);
  if (!rows) co_return Fail(rows.error());
  co_return ReadAll<models::Tag>(*rows, ScanTag);
}

interfaces::Async<std::vector<models::Tag>> tagRepository::GetAllUsed(platform::Context ctx) const {
  if (scheduled_) {
    auto args = Args(helpers::LocalNow());
    auto rows = co_await db_.Query(ctx, kTagAllUsedDue, std::move(args));
    if (!rows) co_return Fail(rows.error());
    co_return ReadAll<models::Tag>(*rows, ScanTag);
  }
  auto rows = co_await db_.Query(ctx, kTagAllUsed);
  if (!rows) co_return Fail(rows.error());
  co_return ReadAll<models::Tag>(*rows, ScanTag);
}

interfaces::Async<std::vector<models::Tag>> tagRepository::GetByArticleID(platform::Context ctx,
                                                                          std::int64_t ID) const {
  auto args = Args(ID);
  auto rows = co_await db_.Query(ctx, kTagByArticleID, std::move(args));
  if (!rows) co_return Fail(rows.error());
  co_return ReadAll<models::Tag>(*rows, ScanTag);
}

interfaces::Async<models::Tag> tagRepository::GetByID(platform::Context ctx,
                                                      std::int64_t ID) const {
  auto args = Args(ID);
  sql::Row row = co_await db_.QueryRow(ctx, kTagByID, std::move(args));
  co_return ReadTag(row);
}

// Despite its name, `tag` is compared with the url column, not with the name of the tag.
interfaces::Async<models::Tag> tagRepository::GetByURL(platform::Context ctx,
                                                       std::string tag) const {
  auto args = Args(std::move(tag));
  sql::Row row = co_await db_.QueryRow(ctx, kTagByURL, std::move(args));
  co_return ReadTag(row);
}

interfaces::Async<bool> tagRepository::IsUsed(platform::Context ctx, std::int64_t ID) const {
  auto args = Args(ID);
  sql::Row row = co_await db_.QueryRow(ctx, kTagIsUsed, std::move(args));
  std::int64_t count = 0;
  // COUNT gives one row even when nothing matches, so an unknown ID ends as false and not as a
  // missing-row error.
  if (platform::Error err = row.Scan({&count})) co_return Fail(err);
  co_return count > 0;
}

boost::asio::awaitable<platform::Error> tagRepository::Update(platform::Context ctx,
                                                              models::Tag m) const {
  // The order follows kTagUpdate: the two new values first, the ID of the WHERE clause last. An ID
  // without a row changes nothing and is no error.
  auto args = Args(std::move(m.Tag), std::move(m.URL), m.ID);
  auto r = co_await db_.Exec(ctx, kTagUpdate, std::move(args));
  co_return r ? platform::Error() : r.error();
}

}  // namespace quillmere::repositories
