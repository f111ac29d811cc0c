#pragma once

// The read interfaces of the article and tag stores.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/models/models.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace quillmere::interfaces {

// For calls that yield data: check the Result before taking its value. Writes have nothing to hand
// back and return a bare Error instead.
template <class T>
using Async = boost::asio::awaitable<platform::Result<T>>;

class IArticleRepository {
 public:
  virtual ~IArticleRepository() = default;
  virtual Async<std::vector<models::ArticlePreview>> GetAllPreview(platform::Context ctx) const = 0;
  virtual Async<models::Article> GetByID(platform::Context ctx, std::int64_t ID) const = 0;
  virtual Async<models::Article> GetByURL(platform::Context ctx, std::string url) const = 0;
  virtual Async<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      platform::Context ctx, std::int64_t tagID) const = 0;
  // The `limit` newest active articles in full, newest first (the feed).
  virtual Async<std::vector<models::Article>> GetNewest(platform::Context ctx,
                                                        std::int64_t limit) const = 0;
  // The articles GetByURL finds for `urls`, each once, in no particular
  // order (where several articles' urls differ in letter case alone, the
  // store may give them all); what cannot be read is left out (an article
  // whose row does not convert, every article of a statement that fails).
  // The store reads them in a few statements; by default, one GetByURL for
  // each url.
  virtual Async<std::vector<models::Article>> GetByURLs(platform::Context ctx,
                                                        std::vector<std::string> urls) const;
};

inline Async<std::vector<models::Article>> IArticleRepository::GetByURLs(
    platform::Context ctx, std::vector<std::string> urls) const {
  std::vector<models::Article> found;
  std::unordered_set<std::string> seen;  // the stored addresses found
  for (std::string& url : urls) {
    auto article = co_await GetByURL(ctx, std::move(url));
    if (article && seen.insert(article->URL).second) found.push_back(std::move(*article));
  }
  co_return found;
}

class ITagRepository {
 public:
  virtual ~ITagRepository() = default;
  virtual boost::asio::awaitable<platform::Error> Add(platform::Context ctx,
                                                      models::Tag m) const = 0;
  virtual boost::asio::awaitable<platform::Error> Delete(platform::Context ctx,
                                                         std::int64_t ID) const = 0;
  virtual Async<std::vector<models::Tag>> GetAll(platform::Context ctx) const = 0;
  virtual Async<std::vector<models::Tag>> GetAllUsed(platform::Context ctx) const = 0;
  virtual Async<std::vector<models::Tag>> GetByArticleID(platform::Context ctx,
                                                         std::int64_t ID) const = 0;
  virtual Async<models::Tag> GetByID(platform::Context ctx, std::int64_t ID) const = 0;
  virtual Async<models::Tag> GetByURL(platform::Context ctx, std::string tag) const = 0;
  virtual Async<bool> IsUsed(platform::Context ctx, std::int64_t ID) const = 0;
  virtual boost::asio::awaitable<platform::Error> Update(platform::Context ctx,
                                                         models::Tag m) const = 0;
};

}  // namespace quillmere::interfaces
