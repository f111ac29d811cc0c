#pragma once

// The article and tag stores over the shared database pool.

#include "internal/interfaces/repositories.hpp"

namespace platform::sql {
// A forward declaration is enough for a reference member and spares users of this header the SQL
// layer.
class DB;
}

namespace quillmere::repositories {

// The article store: fixed reading statements over the shared pool, which
// it neither owns nor closes. Errors come back unchanged.
class articleRepository final : public interfaces::IArticleRepository {
 public:
  explicit articleRepository(platform::sql::DB& db) : db_(db) {}
  // With the editor on (`scheduled`): the lists leave out an article whose
  // publication time is still to come.
  articleRepository(platform::sql::DB& db, bool scheduled) : db_(db), scheduled_(scheduled) {}

  interfaces::Async<std::vector<models::ArticlePreview>> GetAllPreview(
      platform::Context ctx) const override;
  interfaces::Async<models::Article> GetByID(platform::Context ctx, std::int64_t ID) const override;
  interfaces::Async<models::Article> GetByURL(platform::Context ctx,
                                              std::string url) const override;
  interfaces::Async<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      platform::Context ctx, std::int64_t tagID) const override;
  interfaces::Async<std::vector<models::Article>> GetNewest(platform::Context ctx,
                                                            std::int64_t limit) const override;
  // kURLsPerRead urls a statement.
  interfaces::Async<std::vector<models::Article>> GetByURLs(
      platform::Context ctx, std::vector<std::string> urls) const override;

  // How many addresses one statement of GetByURLs asks for.
  static constexpr std::size_t kURLsPerRead = 100;

 private:
  platform::sql::DB& db_;
  bool scheduled_ = false;
};

// The tag store: reads tags and links, and the only writer of the database.
class tagRepository final : public interfaces::ITagRepository {
 public:
  explicit tagRepository(platform::sql::DB& db) : db_(db) {}
  // With the editor on (`scheduled`): a tag carried only by articles whose
  // publication time is still to come is not in use yet.
  tagRepository(platform::sql::DB& db, bool scheduled) : db_(db), scheduled_(scheduled) {}

  // m.ID is ignored.
  boost::asio::awaitable<platform::Error> Add(platform::Context ctx, models::Tag m) const override;
  // Links to the tag stay behind.
  boost::asio::awaitable<platform::Error> Delete(platform::Context ctx,
                                                 std::int64_t ID) const override;
  interfaces::Async<std::vector<models::Tag>> GetAll(platform::Context ctx) const override;
  interfaces::Async<std::vector<models::Tag>> GetAllUsed(platform::Context ctx) const override;
  interfaces::Async<std::vector<models::Tag>> GetByArticleID(platform::Context ctx,
                                                             std::int64_t ID) const override;
  interfaces::Async<models::Tag> GetByID(platform::Context ctx, std::int64_t ID) const override;
  interfaces::Async<models::Tag> GetByURL(platform::Context ctx, std::string tag) const override;
  // True if at least one link names the tag, even one from an inactive article.
  interfaces::Async<bool> IsUsed(platform::Context ctx, std::int64_t ID) const override;
  boost::asio::awaitable<platform::Error> Update(platform::Context ctx,
                                                 models::Tag m) const override;

 private:
  platform::sql::DB& db_;
  bool scheduled_ = false;
};

}  // namespace quillmere::repositories
