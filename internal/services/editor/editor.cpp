// The article editor's settings and its start checks of the database and
// the media folder.

#include "internal/services/editor/editor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "platform/core/text.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::editor {
namespace {

namespace asio = boost::asio;
using platform::Error;

// The condition in the statement lets it run again at each start without failing on a column that
// is already there.
constexpr std::string_view kAddSource =
    "ALTER TABLE article ADD COLUMN IF NOT EXISTS text_markdown LONGTEXT NULL";
constexpr std::string_view kHasUniqueURL =
    "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
    "AND table_name = 'article' AND index_name = 'article_url_unique'";
// One offending URL is enough for the message, so the search stops at the first group with more
// than one row.
constexpr std::string_view kFirstDuplicate =
    "SELECT url, COUNT(*) FROM article GROUP BY url HAVING COUNT(*) > 1 LIMIT 1";
constexpr std::string_view kAddUniqueURL =
    "ALTER TABLE article ADD UNIQUE KEY article_url_unique (url)";

// What the editor keeps beyond the article's own columns, as
// db/schema.sql makes it: each statement creates only what is missing.
constexpr std::string_view kUpgrades[] = {
    "ALTER TABLE article ADD COLUMN IF NOT EXISTS updated_time DATETIME NULL",
    "ALTER TABLE article ADD COLUMN IF NOT EXISTS image_alt VARCHAR(255) NULL",
    "CREATE TABLE IF NOT EXISTS article_revision (id BIGINT NOT NULL AUTO_INCREMENT, "
    "article_id BIGINT NOT NULL, replaced_time DATETIME NOT NULL, replaced_by VARCHAR(255) NOT "
    "NULL, title VARCHAR(255) NOT NULL, preview_text TEXT NULL, text LONGTEXT NOT NULL, "
    "text_markdown LONGTEXT NULL, PRIMARY KEY (id), KEY article_revision_article (article_id, id)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
    "CREATE TABLE IF NOT EXISTS article_redirect (url VARCHAR(255) NOT NULL, article_id BIGINT "
    "NOT NULL, PRIMARY KEY (url), KEY article_redirect_article (article_id)) ENGINE=InnoDB "
    "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
};

// Runs the column and table statements first and the unique key last, stopping at the first error.
// What was already made stays, and the next start passes over it.
asio::awaitable<Error> Upgrade(platform::sql::DB& db) {
  platform::Context ctx;
  if (auto r = co_await db.Exec(ctx, kAddSource); !r) co_return r.error();
  for (std::string_view statement : kUpgrades) {
    if (auto r = co_await db.Exec(ctx, statement); !r) co_return r.error();
  }
  std::int64_t keys = 0;
  platform::sql::Row has = co_await db.QueryRow(ctx, kHasUniqueURL);
  if (Error err = has.Scan({&keys})) co_return err;
  // With the key in place there can be no duplicates, so the grouping over the whole table is
  // skipped.
  if (keys > 0) co_return Error();
  std::string url;
  std::int64_t count = 0;
  platform::sql::Row first = co_await db.QueryRow(ctx, kFirstDuplicate);
  Error dup = first.Scan({&url, &count});
  // The sense is reversed here: a scan that succeeds has found a shared URL, and that stops the
  // start.
  if (!dup) {
    co_return Error("ARTICLE_EDITOR: " + std::to_string(count) + " articles share the URL \"" +
                    url +
                    "\"; the editor needs article.url to be unique: give each article its own "
                    "URL, then start again");
  }
  // No row means no duplicates, the one outcome that lets the key be added. Another error is a
  // real failure of the query.
  if (dup != platform::sql::NoRowsError) co_return dup;
  auto added = co_await db.Exec(ctx, kAddUniqueURL);
  co_return added ? Error() : added.error();
}

}  // namespace

platform::Result<bool> Enabled(const interfaces::IEnv& env) {
  // Only the blanks around the value are dropped and case counts: " on " is on, while "ON" falls
  // through to the error.
  std::string_view mode = platform::text::TrimSpace(env.GetArticleEditor());
  if (mode.empty() || mode == "off") return false;
  if (mode == "on") return true;
  return platform::Fail(
      Error("ARTICLE_EDITOR \"" + std::string(mode) + "\": use on or off, or leave it empty"));
}

bool IsOn(const interfaces::IEnv& env) {
  auto on = Enabled(env);
  // A value that Enabled refuses reads as off here, without a word about the error.
  return on && *on;
}

std::filesystem::path MediaDir(const interfaces::IEnv& env) {
  std::string_view dir = platform::text::TrimSpace(env.GetMediaDir());
  return std::filesystem::path(std::string(dir.empty() ? kDefaultMediaDir : dir));
}

Error Prepare(const interfaces::IEnv& env, platform::sql::DB& db) {
  std::filesystem::path dir = MediaDir(env);
  std::error_code ec;
  // With the error code passed in, a failure is reported through `ec`, and a folder that already
  // exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("MEDIA_DIR \"" + dir.string() + "\": " + ec.message());

  asio::io_context io;
  std::optional<Error> done;
  // The completion handler turns an escaped exception into an ordinary error, so Prepare's callers
  // see one kind of failure.
  asio::co_spawn(io, Upgrade(db), [&](std::exception_ptr e, Error err) {
    done =
        e ? Error("ARTICLE_EDITOR: unexpected failure while checking the schema") : std::move(err);
  });
  // Blocks until the coroutine has finished and its handler has filled `done`, which is why it can
  // be dereferenced below.
  io.run();
  // Errors from the database get the setting's name in front. Messages that already begin with it,
  // such as the one about a shared URL, pass unchanged.
  if (*done && !done->Text().starts_with("ARTICLE_EDITOR")) {
    return Error("ARTICLE_EDITOR: schema: " + done->Text());
  }
  return *done;
}

}  // namespace quillmere::editor
