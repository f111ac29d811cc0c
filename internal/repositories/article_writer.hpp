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
  models::NullableString image_alt;  // the cover's description
  std::string author;                // who saves (kept with the replaced text)
  std::string saved_time;            // the local time of the save
};

// How many replaced texts an article keeps.
inline constexpr int kKeptRevisions = 50;

// One replaced text of an article: what stood before a save, and when and
// by whom it was replaced. The list leaves the texts out.
struct Revision {
  std::int64_t ID = 0;
  std::int64_t ArticleID = 0;
  std::string ReplacedTime;
  std::string ReplacedBy;
  std::string Title;
  models::NullableString PreviewText;
  std::string Text;
  models::NullableString Markdown;
};

// An article's last change for the feed and the sitemap: its id and the
// time of its last save (the publication time when it has none).
struct LastChange {
  std::int64_t ID = 0;
  std::string Time;
};

// One row of the editor's article list: drafts included.
struct ArticleListEntry {
  models::ArticlePreview preview;
  bool IsActive = false;
  int Words = 0;  // of its text (GetPage only)
};

// Which articles a page of the list shows.
enum class ListFilter { kAll, kDrafts, kScheduled, kPublished };

// What a page of the list asks for: a word of the title ("" for any), the
// filter, and the rows from `offset` on, at most `limit`. `now` is the
// local time that tells scheduled from published.
struct ListQuery {
  std::string word;
  ListFilter filter = ListFilter::kAll;
  std::int64_t offset = 0;
  std::int64_t limit = 50;
  std::string now;
};

struct ListPage {
  std::vector<ArticleListEntry> entries;
  std::int64_t total = 0;  // every row the query matches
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
  // An id that no article has changes nothing and is no error. In the same
  // transaction the text it replaces is kept as a revision (the oldest
  // beyond kKeptRevisions go) and the time of the last change is set; an
  // address the article leaves answers as a redirect to the new one
  // (every older address of it too), and the new address stops being one.
  boost::asio::awaitable<platform::Error> Update(platform::Context ctx, ArticleWrite w) const;
  // The article, its tag links, its revisions and its old addresses.
  boost::asio::awaitable<platform::Error> Delete(platform::Context ctx, std::int64_t ID) const;
  // The replaced texts of an article, newest first, without their texts.
  interfaces::Async<std::vector<Revision>> GetRevisions(platform::Context ctx,
                                                        std::int64_t article) const;
  // One replaced text of the article; NoRowsError when it has no such one.
  interfaces::Async<Revision> GetRevision(platform::Context ctx, std::int64_t article,
                                          std::int64_t ID) const;
  // The id of the article's newest revision, 0 when it has none: a form
  // carries it, and a save from a form whose number is not the stored one
  // comes from a text older than the stored article.
  interfaces::Async<std::int64_t> LatestRevision(platform::Context ctx, std::int64_t article) const;
  // The last change of every published article.
  interfaces::Async<std::vector<LastChange>> GetLastChanges(platform::Context ctx) const;
  // The article an old address now leads to (its current address);
  // NoRowsError for an address that was never an article's, or whose
  // article readers do not see (a draft, or scheduled for later).
  interfaces::Async<std::string> GetRedirect(platform::Context ctx, std::string url) const;
  // Every article, drafts included, newest publish_time first.
  interfaces::Async<std::vector<ArticleListEntry>> GetAllWithDrafts(platform::Context ctx) const;
  // One page of that list, found by a word of the title and filtered, with
  // the words of each text and the count of all that match.
  interfaces::Async<ListPage> GetPage(platform::Context ctx, ListQuery q) const;
  // Every text of every article that may name an uploaded file: covers,
  // HTML and Markdown sources, drafts included.
  interfaces::Async<std::vector<std::string>> GetMediaTexts(platform::Context ctx) const;
  // The description of an article's cover (absent when it has none);
  // NoRowsError for an unknown id.
  interfaces::Async<models::NullableString> GetImageAlt(platform::Context ctx,
                                                        std::int64_t ID) const;
  // The Markdown source of an article (absent for one stored as HTML);
  // NoRowsError for an unknown id.
  interfaces::Async<models::NullableString> GetMarkdown(platform::Context ctx,
                                                        std::int64_t ID) const;

 private:
  platform::sql::DB& db_;
};

}  // namespace quillmere::repositories
