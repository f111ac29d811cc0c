// The editor's article store: its statements, each write one transaction
// with the article's tag links.

#include "internal/repositories/article_writer.hpp"

#include <utility>

#include "internal/helpers/datetime.hpp"
#include "internal/helpers/reading.hpp"
#include "internal/mapper/nullable.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::repositories {
namespace {

namespace sql = platform::sql;
using mapper::NullableArg;
using mapper::ScanNullable;
using platform::Fail;

// Stores and reads the editor's articles through SQL texts held as constants, with values bound by
// position. Create, Update and Delete each fill a list of statements and hand it to one
// Transaction, so the order of that list matters: Update copies the old text and address before it
// overwrites them. The readers run one query each, except GetPage, which counts first and then
// fetches. Tag links, revisions and redirects live in tables of their own and refer to the article
// by its id.
constexpr std::string_view kCreate =
    "INSERT INTO article (url, publish_time, title, text, preview_text, image, meta_keywords, "
    "meta_desc, is_active, text_markdown) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// LAST_INSERT_ID() is the new article's id for the rest of the transaction:
// article_tag has no counter of its own to change it.
constexpr std::string_view kLinkNew =
    "INSERT INTO article_tag (article_id, tag_id) SELECT LAST_INSERT_ID(), id FROM tag WHERE id = "
    "?";
// The first ten placeholders take Columns in its order and the eleventh takes the id, which Update
// appends. The cover's description and updated_time have statements of their own.
constexpr std::string_view kUpdate =
    "UPDATE article SET url = ?, publish_time = ?, title = ?, text = ?, preview_text = ?, "
    "image = ?, meta_keywords = ?, meta_desc = ?, is_active = ?, text_markdown = ? WHERE id = ?";
constexpr std::string_view kUnlink = "DELETE FROM article_tag WHERE article_id = ?";
// Only a link between an existing article and an existing tag is made.
constexpr std::string_view kLink =
    "INSERT INTO article_tag (article_id, tag_id) SELECT a.id, t.id FROM article a, tag t "
    "WHERE a.id = ? AND t.id = ?";
constexpr std::string_view kDelete = "DELETE FROM article WHERE id = ?";
// The text an update replaces, kept before the update runs.
constexpr std::string_view kKeepRevision =
    "INSERT INTO article_revision (article_id, replaced_time, replaced_by, title, preview_text, "
    "text, text_markdown) SELECT id, ?, ?, title, preview_text, text, text_markdown FROM article "
    "WHERE id = ?";
// Everything older than the article's kKeptRevisions newest.
constexpr std::string_view kTrimRevisions =
    "DELETE FROM article_revision WHERE article_id = ? AND id <= (SELECT id FROM (SELECT id FROM "
    "article_revision WHERE article_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?) oldest)";
constexpr std::string_view kSetUpdated = "UPDATE article SET updated_time = ? WHERE id = ?";
// The address an article leaves becomes a redirect to it; every older one
// already names the article, not an address, so none forms a chain; the
// address it takes is an article's own again.
constexpr std::string_view kKeepOldURL =
    "INSERT INTO article_redirect (url, article_id) SELECT url, id FROM article WHERE id = ? "
    "AND url <> ? ON DUPLICATE KEY UPDATE article_id = VALUES(article_id)";
// Matches by address alone, so it also removes a redirect that led to a different article: the
// address now belongs to the one being saved.
constexpr std::string_view kDropTakenURL = "DELETE FROM article_redirect WHERE url = ?";
constexpr std::string_view kDeleteRevisions = "DELETE FROM article_revision WHERE article_id = ?";
constexpr std::string_view kDeleteRedirects = "DELETE FROM article_redirect WHERE article_id = ?";
constexpr std::string_view kRevisions =
    "SELECT id, article_id, replaced_time, replaced_by, title FROM article_revision WHERE "
    "article_id = ? ORDER BY id DESC";
// Both ids must match, so a revision's id given with a different article finds no row.
constexpr std::string_view kRevision =
    "SELECT id, article_id, replaced_time, replaced_by, title, preview_text, text, text_markdown "
    "FROM article_revision WHERE article_id = ? AND id = ? LIMIT 1";
// MAX over no rows is NULL, still in one row; COALESCE makes it 0, so an article without revisions
// gives a result and not a missing row.
constexpr std::string_view kLatestRevision =
    "SELECT COALESCE(MAX(id), 0) FROM article_revision WHERE article_id = ?";
constexpr std::string_view kLastChanges =
    "SELECT id, COALESCE(updated_time, publish_time) FROM article WHERE is_active = 1";
// Only to an article readers see: a draft's or a scheduled article's
// address stays unknown, and its old one the not-found it leads to.
constexpr std::string_view kRedirect =
    "SELECT a.url FROM article_redirect r, article a WHERE r.url = ? AND a.id = r.article_id "
    "AND a.is_active = 1 AND a.publish_time <= ? LIMIT 1";
constexpr std::string_view kList =
    "SELECT id, url, publish_time, title, preview_text, image, is_active FROM article "
    "ORDER BY publish_time DESC, id DESC";
// The list's page: the WHERE parts are fixed texts chosen by the filter;
// the word is a bound argument, its LIKE wildcards escaped.
constexpr std::string_view kPageColumns =
    "SELECT id, url, publish_time, title, preview_text, image, is_active, "
    "COALESCE(text_markdown, text) FROM article WHERE title LIKE ? ESCAPE '!'";
// Must keep the same title condition as kPageColumns, or the total would not fit the rows; GetPage
// appends the same filter to both.
constexpr std::string_view kPageCount =
    "SELECT COUNT(*) FROM article WHERE title LIKE ? ESCAPE '!'";
// The id settles equal publish times; without it two such articles could change places between
// queries, and one be shown on two pages or on none.
constexpr std::string_view kPageOrder = " ORDER BY publish_time DESC, id DESC LIMIT ? OFFSET ?";
// Gives a condition with exactly one placeholder for each filter, so GetPage can bind the same
// arguments whichever is chosen. Drafts and the whole list do not depend on the time; there `? <>
// ''` merely takes it up and holds for any time that is not empty.
std::string_view FilterSQL(ListFilter f) {
  switch (f) {
    case ListFilter::kDrafts:
      return " AND is_active = 0 AND ? <> ''";
    case ListFilter::kScheduled:
      return " AND is_active = 1 AND publish_time > ?";
    case ListFilter::kPublished:
      return " AND is_active = 1 AND publish_time <= ?";
    case ListFilter::kAll:
      break;
  }
  return " AND ? <> ''";
}

// `%word%` with "!", "%" and "_" taken literally.
std::string LikeWord(std::string_view word) {
  // With '!' as the escape, "50%!" becomes "%50!%!!%". This must agree with ESCAPE '!' in
  // kPageColumns and kPageCount. An empty word gives "%%", which matches any title that is not
  // NULL.
  std::string out = "%";
  for (char c : word) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

constexpr std::string_view kMarkdown = "SELECT text_markdown FROM article WHERE id = ? LIMIT 1";
// CONCAT_WS skips NULL parts, so an article without a cover or a Markdown source still gives its
// remaining text and not NULL.
constexpr std::string_view kMediaTexts =
    "SELECT CONCAT_WS(' ', image, text, text_markdown) FROM article";
constexpr std::string_view kImageAlt = "SELECT image_alt FROM article WHERE id = ? LIMIT 1";
constexpr std::string_view kSetAlt = "UPDATE article SET image_alt = ? WHERE id = ?";
// Needs kCreate to have run earlier in the same transaction. An UPDATE like this one leaves
// LAST_INSERT_ID() as it was, so the kLinkNew statements after it still see the new article's id.
constexpr std::string_view kSetAltNew =
    "UPDATE article SET image_alt = ? WHERE id = LAST_INSERT_ID()";

// The columns of kCreate and of kUpdate up to its WHERE, in order.
std::vector<sql::Arg> Columns(const ArticleWrite& w) {
  const models::Article& a = w.article;
  // Values meet their placeholders by position alone, so a new column means changing this list,
  // kCreate and kUpdate together. The cover's description is not among them: kSetAlt and
  // kSetAltNew write it.
  return {a.URL,
          a.PublishTime,
          a.Title,
          a.Text,
          NullableArg(a.PreviewText),
          NullableArg(a.Image),
          NullableArg(a.MetaKeywords),
          NullableArg(a.MetaDescription),
          a.IsActive ? 1 : 0,
          NullableArg(w.markdown)};
}

}  // namespace

// Frees the address from any redirect, inserts the article, sets the cover's description and adds
// one link per tag, all in one transaction. A tag id that no tag has selects no row, so it adds no
// link and raises no error.
interfaces::Async<std::int64_t> articleWriter::Create(platform::Context ctx, ArticleWrite w) const {
  std::vector<sql::Statement> st;
  st.push_back(sql::Statement{kDropTakenURL, std::vector<sql::Arg>{w.article.URL}});
  st.push_back({kCreate, Columns(w)});
  st.push_back(sql::Statement{kSetAltNew, std::vector<sql::Arg>{NullableArg(w.image_alt)}});
  for (std::int64_t tag : w.tags)
    st.push_back(sql::Statement{kLinkNew, std::vector<sql::Arg>{tag}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  if (!done) co_return Fail(done.error());
  // Index 1 is the result of kCreate, which stands second, after kDropTakenURL; another statement
  // put before it would shift the index.
  co_return (*done)[1].last_insert_id;
}

// Replaces the article's row and tag links and keeps what the save displaces. kKeepRevision and
// kKeepOldURL read the stored row, so they must precede kUpdate: after it the old text and address
// are gone.
boost::asio::awaitable<platform::Error> articleWriter::Update(platform::Context ctx,
                                                              ArticleWrite w) const {
  const std::int64_t id = w.article.ID;
  std::vector<sql::Arg> args = Columns(w);
  args.emplace_back(id);
  std::vector<sql::Statement> st;
  // A write that names no time of its own is made now.
  const std::string saved = w.saved_time.empty() ? helpers::LocalNow() : w.saved_time;
  // The same `saved` value goes to the revision and to updated_time, so the two agree. A save of
  // an existing article adds a revision even when its text is unchanged, and LatestRevision then
  // reports the new one.
  st.push_back(sql::Statement{kKeepRevision, std::vector<sql::Arg>{saved, w.author, id}});
  // An article moved from a to b and then to c leaves redirects a and b, both holding its id, and
  // kRedirect looks up the current address c. Moving it back to a adds c here, and the next
  // statement removes a. An unchanged URL adds nothing, because of `url <> ?`.
  st.push_back(sql::Statement{kKeepOldURL, std::vector<sql::Arg>{id, w.article.URL}});
  st.push_back(sql::Statement{kDropTakenURL, std::vector<sql::Arg>{w.article.URL}});
  st.push_back({kUpdate, std::move(args)});
  st.push_back(sql::Statement{kSetUpdated, std::vector<sql::Arg>{saved, id}});
  st.push_back(sql::Statement{kSetAlt, std::vector<sql::Arg>{NullableArg(w.image_alt), id}});
  // Offset 50 in newest-first order is the 51st revision; it and the older ones go. With 50 or
  // fewer the subquery is empty, the comparison with NULL is not true and nothing is deleted.
  // Running after kKeepRevision, it counts the revision just added.
  st.push_back(sql::Statement{kTrimRevisions, std::vector<sql::Arg>{id, id, kKeptRevisions}});
  // The old links go first and the given set is written anew, so an empty w.tags leaves the
  // article without tags.
  st.push_back(sql::Statement{kUnlink, std::vector<sql::Arg>{id}});
  for (std::int64_t tag : w.tags)
    st.push_back(sql::Statement{kLink, std::vector<sql::Arg>{id, tag}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  co_return done ? platform::Error() : done.error();
}

// Removes the rows that refer to the article before the article itself, in one transaction, so a
// failure part-way does not leave it stripped of its links or revisions.
boost::asio::awaitable<platform::Error> articleWriter::Delete(platform::Context ctx,
                                                              std::int64_t ID) const {
  std::vector<sql::Statement> st;
  st.push_back(sql::Statement{kUnlink, std::vector<sql::Arg>{ID}});
  st.push_back(sql::Statement{kDeleteRevisions, std::vector<sql::Arg>{ID}});
  st.push_back(sql::Statement{kDeleteRedirects, std::vector<sql::Arg>{ID}});
  st.push_back(sql::Statement{kDelete, std::vector<sql::Arg>{ID}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  co_return done ? platform::Error() : done.error();
}

// Reads the whole list without a limit. Words stays 0 in these entries, because kList does not
// fetch the text.
interfaces::Async<std::vector<ArticleListEntry>> articleWriter::GetAllWithDrafts(
    platform::Context ctx) const {
  auto rows = co_await db_.Query(ctx, kList);
  if (!rows) co_return Fail(rows.error());
  std::vector<ArticleListEntry> out;
  while (rows->Next()) {
    ArticleListEntry e;
    models::ArticlePreview& p = e.preview;
    if (platform::Error err =
            rows->Scan({&p.ID, &p.URL, &p.PublishTime, &p.Title, ScanNullable(p.PreviewText),
                        ScanNullable(p.Image), &e.IsActive})) {
      co_return Fail(err);
    }
    out.push_back(std::move(e));
  }
  // Next() also ends the loop when reading fails; without this check a list cut short would pass
  // for a complete one.
  if (rows->Err()) co_return Fail(rows->Err());
  co_return out;
}

// Two kinds of absence stay apart: an unknown id has no row and comes back as Scan's error, while
// a NULL column comes back as a value with Valid false.
interfaces::Async<models::NullableString> articleWriter::GetMarkdown(platform::Context ctx,
                                                                     std::int64_t ID) const {
  models::NullableString md;
  std::vector<sql::Arg> args{ID};
  sql::Row row = co_await db_.QueryRow(ctx, kMarkdown, std::move(args));
  if (platform::Error err = row.Scan({ScanNullable(md)})) co_return Fail(err);
  co_return md;
}

// kRevisions does not select the texts, so PreviewText, Text and Markdown keep their empty
// defaults; GetRevision fetches them for a single revision.
interfaces::Async<std::vector<Revision>> articleWriter::GetRevisions(platform::Context ctx,
                                                                     std::int64_t article) const {
  std::vector<sql::Arg> args{article};
  auto rows = co_await db_.Query(ctx, kRevisions, std::move(args));
  if (!rows) co_return Fail(rows.error());
  std::vector<Revision> out;
  while (rows->Next()) {
    Revision r;
    if (platform::Error err =
            rows->Scan({&r.ID, &r.ArticleID, &r.ReplacedTime, &r.ReplacedBy, &r.Title})) {
      co_return Fail(err);
    }
    out.push_back(std::move(r));
  }
  if (rows->Err()) co_return Fail(rows->Err());
  co_return out;
}

interfaces::Async<Revision> articleWriter::GetRevision(platform::Context ctx, std::int64_t article,
                                                       std::int64_t ID) const {
  Revision r;
  std::vector<sql::Arg> args{article, ID};
  sql::Row row = co_await db_.QueryRow(ctx, kRevision, std::move(args));
  if (platform::Error err =
          row.Scan({&r.ID, &r.ArticleID, &r.ReplacedTime, &r.ReplacedBy, &r.Title,
                    ScanNullable(r.PreviewText), &r.Text, ScanNullable(r.Markdown)})) {
    co_return Fail(err);
  }
  co_return r;
}

interfaces::Async<std::int64_t> articleWriter::LatestRevision(platform::Context ctx,
                                                              std::int64_t article) const {
  std::int64_t id = 0;
  std::vector<sql::Arg> args{article};
  sql::Row row = co_await db_.QueryRow(ctx, kLatestRevision, std::move(args));
  if (platform::Error err = row.Scan({&id})) co_return Fail(err);
  co_return id;
}

// The query sets no order, so callers must not rely on one.
interfaces::Async<std::vector<LastChange>> articleWriter::GetLastChanges(
    platform::Context ctx) const {
  auto rows = co_await db_.Query(ctx, kLastChanges);
  if (!rows) co_return Fail(rows.error());
  std::vector<LastChange> out;
  while (rows->Next()) {
    LastChange c;
    if (platform::Error err = rows->Scan({&c.ID, &c.Time})) co_return Fail(err);
    out.push_back(std::move(c));
  }
  if (rows->Err()) co_return Fail(rows->Err());
  co_return out;
}

interfaces::Async<std::string> articleWriter::GetRedirect(platform::Context ctx,
                                                          std::string url) const {
  std::string to;
  // The current local time is bound against publish_time, so a redirect to a scheduled article
  // starts to answer once its time has come.
  std::vector<sql::Arg> args{std::move(url), helpers::LocalNow()};
  sql::Row row = co_await db_.QueryRow(ctx, kRedirect, std::move(args));
  if (platform::Error err = row.Scan({&to})) co_return Fail(err);
  co_return to;
}

// The count and the rows come from two separate queries, not one transaction, so a save between
// them can make the total differ slightly from the rows. An offset past the end gives no entries
// but still the total.
interfaces::Async<ListPage> articleWriter::GetPage(platform::Context ctx, ListQuery q) const {
  const std::string like = LikeWord(q.word);
  // Must not stay empty: it fills the filter's placeholder, and an empty value would make `? <>
  // ''` false and hide every row of the unfiltered list.
  const std::string now = q.now.empty() ? helpers::LocalNow() : q.now;
  const std::string where(FilterSQL(q.filter));
  ListPage page;
  {
    // The count takes only the first two arguments; this list is moved into the query, so the page
    // query below builds its own.
    std::vector<sql::Arg> args{like, now};
    sql::Row row = co_await db_.QueryRow(ctx, std::string(kPageCount) + where, std::move(args));
    if (platform::Error err = row.Scan({&page.total})) co_return Fail(err);
  }
  // In placeholder order: the title pattern, the time in the filter, then LIMIT and OFFSET. The
  // limit and offset are bound as the caller gave them.
  std::vector<sql::Arg> args{like, now, q.limit, q.offset};
  auto rows = co_await db_.Query(ctx, std::string(kPageColumns) + where + std::string(kPageOrder),
                                 std::move(args));
  if (!rows) co_return Fail(rows.error());
  while (rows->Next()) {
    ArticleListEntry e;
    models::ArticlePreview& p = e.preview;
    std::string text;
    if (platform::Error err =
            rows->Scan({&p.ID, &p.URL, &p.PublishTime, &p.Title, ScanNullable(p.PreviewText),
                        ScanNullable(p.Image), &e.IsActive, &text})) {
      co_return Fail(err);
    }
    // The text is the Markdown source when there is one, otherwise the stored text; only its word
    // count is kept, so the page does not carry whole articles.
    e.Words = helpers::WordCount(text, true);
    page.entries.push_back(std::move(e));
  }
  if (rows->Err()) co_return Fail(rows->Err());
  co_return page;
}

// As in GetMarkdown, an unknown id is an error, while an article whose cover has no description is
// a result with Valid false.
interfaces::Async<models::NullableString> articleWriter::GetImageAlt(platform::Context ctx,
                                                                     std::int64_t ID) const {
  models::NullableString alt;
  std::vector<sql::Arg> args{ID};
  sql::Row row = co_await db_.QueryRow(ctx, kImageAlt, std::move(args));
  if (platform::Error err = row.Scan({ScanNullable(alt)})) co_return Fail(err);
  co_return alt;
}

// Gives one string per article, with cover, text and Markdown source joined by spaces, in no set
// order. All of them are held in memory at once.
interfaces::Async<std::vector<std::string>> articleWriter::GetMediaTexts(
    platform::Context ctx) const {
  auto rows = co_await db_.Query(ctx, kMediaTexts);
  if (!rows) co_return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string text;
    if (platform::Error err = rows->Scan({&text})) co_return Fail(err);
    out.push_back(std::move(text));
  }
  if (rows->Err()) co_return Fail(rows->Err());
  co_return out;
}

}  // namespace quillmere::repositories
