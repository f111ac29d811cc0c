#include "internal/app/app.hpp"

#include "internal/repositories/repositories.hpp"
#include "internal/services/cache/cache.hpp"
#include "internal/services/cachesync/cachesync.hpp"
#include "internal/services/config/config.hpp"
#include "internal/services/db/db.hpp"
#include "internal/services/env/env.hpp"
#include "internal/services/feed/feed.hpp"
#include "internal/services/mailer/mailer.hpp"
#include "internal/services/router/router.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/server.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::app {

App::App() = default;
App::~App() = default;

const interfaces::IArticleRepository& App::GetArticleRepository() const {
  return *articleRepository;
}
interfaces::ICache& App::GetCacheService() const { return *cache; }
platform::sql::DB& App::GetDBService() const { return *db; }
const interfaces::IEnv& App::GetEnvService() const { return *env; }
platform::http::Server& App::GetServer() const { return *server; }
const interfaces::IMailer& App::GetMailerService() const { return *mailer; }
const interfaces::ITagRepository& App::GetTagRepository() const { return *tagRepository; }
const interfaces::ICacheSync* App::GetCacheSync() const { return cacheSync.get(); }

platform::Error App::Run() { return server->Listen(":" + env->GetAppPort()); }

platform::Result<std::unique_ptr<App>> Init() {
  auto app = std::make_unique<App>();

  auto settings = env::Init();
  if (!settings) return platform::Fail(settings.error());
  app->env = *settings;
  // SITE_URL is optional, but one that is set must be a usable address.
  if (auto site = feed::SiteURL(*app->env); !site) return platform::Fail(site.error());

  auto handle = db::Init(*app->env);
  if (!handle) return platform::Fail(handle.error());
  app->db = *handle;

  app->articleRepository = std::make_unique<repositories::articleRepository>(*app->db);
  app->tagRepository = std::make_unique<repositories::tagRepository>(*app->db);
  app->cache = cache::Init();
  // With CACHE_SYNC=db the instances over one database flush together.
  auto sync = cachesync::Init(*app->env, *app->db, *app->cache);
  if (!sync) return platform::Fail(sync.error());
  app->cacheSync = std::move(*sync);
  app->mailer = mailer::Init(*app->env);

  // Creating the server loads the templates; a failed load is reported on
  // standard output and does not stop the start.
  app->server = std::make_unique<platform::http::Server>(config::Init(*app));

  router::ApplyRoutes(*app);
  app->server->Use("/", platform::http::Static("../../web"), {"GET", "HEAD"});
  app->server->Use("/", platform::http::Cors());
  app->server->Use("/", platform::http::Recover());
  return app;
}

}  // namespace quillmere::app
