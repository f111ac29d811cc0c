#pragma once

// The application container, which owns every service of the blog for the
// life of the process.

#include <memory>
#include <string>

#include "internal/interfaces/app.hpp"
#include "internal/services/schedule/schedule.hpp"
#include "platform/core/result.hpp"

namespace quillmere::app {

// The application container: it owns every service for the life of the
// process. Fields are set once by Init and only read afterwards.
class App final : public interfaces::IApp {
 public:
  App();
  ~App() override;

  const interfaces::IArticleRepository& GetArticleRepository() const override;
  interfaces::ICache& GetCacheService() const override;
  platform::sql::DB& GetDBService() const override;
  const interfaces::IEnv& GetEnvService() const override;
  platform::http::Server& GetServer() const override;
  const interfaces::IMailer& GetMailerService() const override;
  const interfaces::ITagRepository& GetTagRepository() const override;
  const std::string& GetSiteURL() const override;
  const interfaces::ICacheSync* GetCacheSync() const override;
  const interfaces::ISearch* GetSearch() const override;
  platform::sql::Replicas* GetReplicas() const override;
  schedule::Watcher* GetSchedule() const override;

  // Listens on ":" + APP_PORT and serves; returns only the error that stopped
  // it.
  platform::Error Run();

 private:
  friend platform::Result<std::unique_ptr<App>> Init();

  std::shared_ptr<platform::sql::DB> db;
  // The read replicas (DB_REPLICAS), or null. They go after everything that
  // uses them and before the primary's pool.
  std::shared_ptr<platform::sql::Replicas> replicas;
  std::shared_ptr<const interfaces::IEnv> env;
  std::string siteURL;
  std::unique_ptr<interfaces::ICache> cache;
  std::unique_ptr<interfaces::IMailer> mailer;
  std::unique_ptr<interfaces::IArticleRepository> articleRepository;
  std::unique_ptr<interfaces::ITagRepository> tagRepository;
  std::unique_ptr<platform::http::Server> server;
  // The search's threads stop before the pool they read from goes.
  std::unique_ptr<interfaces::ISearch> search;
  // Last, so that its task stops before the cache and the pool it uses go.
  std::unique_ptr<interfaces::ICacheSync> cacheSync;
  // With the editor on: the watcher of scheduled publication times; it
  // stops first, for the same reason.
  std::unique_ptr<schedule::Watcher> schedule;
};

// Builds the App in the fixed start-up order, stopping at the first failure.
platform::Result<std::unique_ptr<App>> Init();

}  // namespace quillmere::app
