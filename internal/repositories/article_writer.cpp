// The editor's article store: its statements, each write one transaction
// with the article's tag links.

#include "internal/repositories/article_writer.hpp"

#include <utility>

#include "internal/mapper/nullable.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::repositories {
namespace {

namespace sql = platform::sql;
using mapper::NullableArg;
using mapper::ScanNullable;
using platform::Fail;

constexpr std::string_view kCreate =
    "INSERT INTO article (url, publish_time, title, text, preview_text, image, meta_keywords, "
    "meta_desc, is_active, text_markdown) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// LAST_INSERT_ID() is the new article's id for the rest of the transaction:
// article_tag has no counter of its own to change it.
constexpr std::string_view kLinkNew =
    "INSERT INTO article_tag (article_id, tag_id) SELECT LAST_INSERT_ID(), id FROM tag WHERE id = "
    "?";
constexpr std::string_view kUpdate =
    "UPDATE article SET url = ?, publish_time = ?, title = ?, text = ?, preview_text = ?, "
    "image = ?, meta_keywords = ?, meta_desc = ?, is_active = ?, text_markdown = ? WHERE id = ?";
constexpr std::string_view kUnlink = "DELETE FROM article_tag WHERE article_id = ?";
// Only a link between an existing article and an existing tag is made.
constexpr std::string_view kLink =
    "INSERT INTO article_tag (article_id, tag_id) SELECT a.id, t.id FROM article a, tag t "
    "WHERE a.id = ? AND t.id = ?";
constexpr std::string_view kDelete = "DELETE FROM article WHERE id = ?";
constexpr std::string_view kList =
    "SELECT id, url, publish_time, title, preview_text, image, is_active FROM article "
    "ORDER BY publish_time DESC, id DESC";
constexpr std::string_view kMarkdown = "SELECT text_markdown FROM article WHERE id = ? LIMIT 1";

// The columns of kCreate and of kUpdate up to its WHERE, in order.
std::vector<sql::Arg> Columns(const ArticleWrite& w) {
  const models::Article& a = w.article;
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

interfaces::Async<std::int64_t> articleWriter::Create(platform::Context ctx, ArticleWrite w) const {
  std::vector<sql::Statement> st;
  st.push_back({kCreate, Columns(w)});
  for (std::int64_t tag : w.tags)
    st.push_back(sql::Statement{kLinkNew, std::vector<sql::Arg>{tag}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  if (!done) co_return Fail(done.error());
  co_return done->front().last_insert_id;
}

boost::asio::awaitable<platform::Error> articleWriter::Update(platform::Context ctx,
                                                              ArticleWrite w) const {
  const std::int64_t id = w.article.ID;
  std::vector<sql::Arg> args = Columns(w);
  args.emplace_back(id);
  std::vector<sql::Statement> st;
  st.push_back({kUpdate, std::move(args)});
  st.push_back(sql::Statement{kUnlink, std::vector<sql::Arg>{id}});
  for (std::int64_t tag : w.tags)
    st.push_back(sql::Statement{kLink, std::vector<sql::Arg>{id, tag}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  co_return done ? platform::Error() : done.error();
}

boost::asio::awaitable<platform::Error> articleWriter::Delete(platform::Context ctx,
                                                              std::int64_t ID) const {
  std::vector<sql::Statement> st;
  st.push_back(sql::Statement{kUnlink, std::vector<sql::Arg>{ID}});
  st.push_back(sql::Statement{kDelete, std::vector<sql::Arg>{ID}});
  auto done = co_await db_.Transaction(ctx, std::move(st));
  co_return done ? platform::Error() : done.error();
}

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
  if (rows->Err()) co_return Fail(rows->Err());
  co_return out;
}

interfaces::Async<models::NullableString> articleWriter::GetMarkdown(platform::Context ctx,
                                                                     std::int64_t ID) const {
  models::NullableString md;
  std::vector<sql::Arg> args{ID};
  sql::Row row = co_await db_.QueryRow(ctx, kMarkdown, std::move(args));
  if (platform::Error err = row.Scan({ScanNullable(md)})) co_return Fail(err);
  co_return md;
}

}  // namespace quillmere::repositories
