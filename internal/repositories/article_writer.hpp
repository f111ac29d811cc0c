#pragma once

// The editor's article store: creates, updates and deletes articles with
// their tag links, and lists drafts too.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/interfaces/repositories.hpp"
#include "internal/models/models.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::repositories {

// What one write of the editor stores: the article (its ID names the
// article to update; ignored on create), the Markdown source its Text was
// made from (absent for an article written in HTML), and the ids of its
// tags (ids of no tag are dropped).
struct ArticleWrite {
  models::Article article;
  models::NullableString markdown;
  std::vector<std::int64_t> tags;
};

// One row of the editor's article list: drafts included.
struct ArticleListEntry {
  models::ArticlePreview preview;
  bool IsActive = false;
};

// The editor's article store over the shared pool. Each write is one
// transaction with the article's tag links, whose set is replaced as a
// whole; every statement is prepared with bound arguments. A second article
// with a stored URL is refused by the key article_url_unique (MariaDB's
// duplicate-key error, 1062). Errors come back unchanged. Safe from every
// thread.
class articleWriter {
 public:
  explicit articleWriter(platform::sql::DB& db) : db_(db) {}

  // The new article's id.
  interfaces::Async<std::int64_t> Create(platform::Context ctx, ArticleWrite w) const;
  // An id that no article has changes nothing and is no error.
  boost::asio::awaitable<platform::Error> Update(platform::Context ctx, ArticleWrite w) const;
  // The article and its tag links.
  boost::asio::awaitable<platform::Error> Delete(platform::Context ctx, std::int64_t ID) const;
  // Every article, drafts included, newest publish_time first.
  interfaces::Async<std::vector<ArticleListEntry>> GetAllWithDrafts(platform::Context ctx) const;
  // The Markdown source of an article (absent for one stored as HTML);
  // NoRowsError for an unknown id.
  interfaces::Async<models::NullableString> GetMarkdown(platform::Context ctx,
                                                        std::int64_t ID) const;

 private:
  platform::sql::DB& db_;
};

}  // namespace quillmere::repositories
