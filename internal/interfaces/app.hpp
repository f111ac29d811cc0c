#pragma once

// The application container as every other part of the blog sees it.

#include <string>

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/cachesync.hpp"
#include "internal/interfaces/env.hpp"
#include "internal/interfaces/mailer.hpp"
#include "internal/interfaces/repositories.hpp"
#include "internal/interfaces/search.hpp"

namespace platform::http {
class Server;
}
namespace platform::sql {
class DB;
class Replicas;
}  // namespace platform::sql
namespace quillmere::schedule {
class Watcher;
}

namespace quillmere::interfaces {

// The application container as every other part of the system sees it. Each
// accessor returns the same object for the life of the process.
class IApp {
 public:
  virtual ~IApp() = default;
  virtual const IArticleRepository& GetArticleRepository() const = 0;
  virtual ICache& GetCacheService() const = 0;
  virtual platform::sql::DB& GetDBService() const = 0;
  virtual const IEnv& GetEnvService() const = 0;
  virtual platform::http::Server& GetServer() const = 0;
  virtual const IMailer& GetMailerService() const = 0;
  virtual const ITagRepository& GetTagRepository() const = 0;
  // The site's public address without a trailing slash: SITE_URL as the
  // start checked it once, or the default address when it is not set.
  virtual const std::string& GetSiteURL() const = 0;
  // The cross-instance cache flush, or null when this instance runs alone
  // (CACHE_SYNC unset).
  virtual const ICacheSync* GetCacheSync() const { return nullptr; }
  // The search, or null when it is off (SEARCH unset).
  virtual const ISearch* GetSearch() const { return nullptr; }
  // The read replicas of the database, or null when DB_REPLICAS is empty
  // (every statement goes to GetDBService()).
  virtual platform::sql::Replicas* GetReplicas() const { return nullptr; }
  // The watcher of scheduled publication times, or null when the editor is
  // off.
  virtual schedule::Watcher* GetSchedule() const { return nullptr; }
};

}  // namespace quillmere::interfaces
