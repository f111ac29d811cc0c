// The articles that name the editor's uploads: one statement, the texts
// joined by the database.

#include "internal/repositories/article_media.hpp"

#include <string_view>

#include "platform/sql/db.hpp"

namespace quillmere::repositories {

namespace sql = platform::sql;

// Runs one query for the articles whose text, Markdown, preview or cover contains "/media/" and
// passes each row to the callback as it is read. The same ArticleMedia is refilled for every row,
// so a callback that keeps a value must copy it; rows before an error have already been delivered.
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
