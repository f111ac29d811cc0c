#pragma once

// The editor's article list as pages: found by words of the title,
// filtered by state, newest first.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/interfaces/repositories.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::repositories {

// The rows of one page of the list.
inline constexpr std::int64_t kArticleListPageSize = 50;
// At most this many words of a search are looked for; the rest are ignored.
inline constexpr std::size_t kArticleListMaxWords = 8;

// Which articles the list shows.
enum class ArticleState { kAll, kDraft, kPublished };

struct ArticleListQuery {
  // Every one of them is in the title (anywhere, letter case and ё/е aside,
  // as the table's collation compares); none: every article.
  std::vector<std::string> words;
  ArticleState state = ArticleState::kAll;
  std::int64_t page = 1;  // from 1
};

struct ArticleListRow {
  std::int64_t ID = 0;
  std::string URL;
  std::string PublishTime;
  std::string Title;
  bool IsActive = false;
  std::string Text;  // for the reading time
};

struct ArticleListPage {
  std::vector<ArticleListRow> rows;  // at most kArticleListPageSize
  std::int64_t total = 0;            // the articles of the query on every page
};

// One page of the query, newest publish_time first (then the newest id).
// The words are bound as LIKE patterns with their '%', '_' and '\' escaped;
// a page beyond the last has no rows and the same total. Errors come back
// unchanged. Safe from every thread.
interfaces::Async<ArticleListPage> ListArticles(platform::sql::DB& db, platform::Context ctx,
                                                const ArticleListQuery& query);

// What of an article may name a stored image ("/media/..."): its text, the
// Markdown source, the preview text and the cover.
struct ArticleMedia {
  std::int64_t ID = 0;
  std::string Title;
  std::string Texts;  // the four, one after another, a line feed between
};

// Calls `each` for every article, drafts included, one of whose four texts
// holds "/media/", in the order of their ids. Errors come back unchanged.
boost::asio::awaitable<platform::Error> ForEachArticleMedia(
    platform::sql::DB& db, platform::Context ctx,
    const std::function<void(const ArticleMedia&)>& each);

}  // namespace quillmere::repositories
