// The application container's start: the settings read and checked, the
// database opened and every service made in order; and its accessors.

#include "internal/app/app.hpp"

#include <algorithm>
#include <utility>

#include "internal/repositories/repositories.hpp"
#include "internal/services/cache/cache.hpp"
#include "internal/services/cache/generation_file.hpp"
#include "internal/services/cachesync/cachesync.hpp"
#include "internal/services/config/config.hpp"
#include "internal/services/db/db.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/editor/markdown.hpp"
#include "internal/services/env/env.hpp"
#include "internal/services/handler/pages.hpp"
#include "internal/services/limits/limits.hpp"
#include "internal/services/mailer/mailer.hpp"
#include "internal/services/media/picture.hpp"
#include "internal/services/router/router.hpp"
#include "internal/services/search/search.hpp"
#include "internal/site/site.hpp"
#include "platform/core/log.hpp"
#include "platform/http/basic_auth.hpp"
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
const std::string& App::GetSiteURL() const { return siteURL; }
const interfaces::ICacheSync* App::GetCacheSync() const { return cacheSync.get(); }
const interfaces::ISearch* App::GetSearch() const { return search.get(); }
platform::sql::Replicas* App::GetReplicas() const { return replicas.get(); }
schedule::Watcher* App::GetSchedule() const { return schedule.get(); }

platform::Error App::Run() { return server->Listen(":" + env->GetAppPort()); }

namespace {

// The editor lives in the administration area, which exists only with both
// credentials; a start with the editor on and either of them empty says so,
// rather than leave /admin an unknown page with no hint why.
void WarnOfEditorWithoutAdministration(const interfaces::IEnv& env) {
  const bool no_user = env.GetAdminUser().empty();
  const bool no_password = env.GetAdminPassword().empty();
  if (!no_user && !no_password) return;
  const char* empty = no_user && no_password ? "ADMIN_USER and ADMIN_PASSWORD are empty"
                      : no_user              ? "ADMIN_USER is empty"
                                             : "ADMIN_PASSWORD is empty";
  platform::Log(std::string("ARTICLE_EDITOR is on, but ") + empty +
                ": the administration area (/admin), and the editor in it, exists only when "
                "both are set (a key given twice takes its last line)");
}

}  // namespace

platform::Result<std::unique_ptr<App>> Init() {
  auto app = std::make_unique<App>();

  auto settings = env::Init();
  if (!settings) return platform::Fail(settings.error());
  app->env = *settings;
  // SITE_URL is optional, but one that is set must be a usable address; it
  // is checked here once and kept for every page and document.
  auto site = site::ParseSiteURL(app->env->GetSiteURL());
  if (!site) return platform::Fail(site.error());
  app->siteURL = std::move(*site);
  auto editor_on = editor::Enabled(*app->env);
  if (!editor_on) return platform::Fail(editor_on.error());
  auto search_on = search::Enabled(*app->env);
  if (!search_on) return platform::Fail(search_on.error());
  if (!platform::http::TrustedProxies::Parse(app->env->GetTrustedProxies())) {
    return platform::Fail(platform::Error("TRUSTED_PROXIES \"" + app->env->GetTrustedProxies() +
                                          "\": use IP addresses separated by commas"));
  }
  if (!config::ConnectionsPerAddress(app->env->GetMaxConnectionsPerAddress())) {
    return platform::Fail(platform::Error("MAX_CONNECTIONS_PER_ADDRESS \"" +
                                          app->env->GetMaxConnectionsPerAddress() +
                                          "\": use a whole number (0: no bound)"));
  }
  if (auto page_size = handler::PageSizeOf(*app->env); !page_size) {
    return platform::Fail(page_size.error());
  }

  auto handle = db::Init(*app->env);
  if (!handle) return platform::Fail(handle.error());
  app->db = *handle;
  // The editor needs its media folder, its column and one article per URL
  // before the first request.
  if (*editor_on) {
    if (platform::Error err = editor::Prepare(*app->env, *app->db)) return platform::Fail(err);
    // The texts' images are written as the pages write covers: with the
    // stored copies of an upload.
    const media::Pictures& pictures = media::SharedPictures(editor::MediaDir(*app->env));
    editor::SetArticleImageWriter(
        [&pictures](std::string_view src, std::string_view alt, bool lazy) {
          return pictures.Markup(src, alt, lazy);
        });
  }

  // With DB_REPLICAS the page builds' reads go to the replicas from here on.
  auto replicas = db::InitReplicas(*app->env, app->db);
  if (!replicas) return platform::Fail(replicas.error());
  app->replicas = std::move(*replicas);

  // With the editor on, an article whose publication time is still to come
  // is on no public list until it comes.
  app->articleRepository = std::make_unique<repositories::articleRepository>(*app->db, *editor_on);
  app->tagRepository = std::make_unique<repositories::tagRepository>(*app->db, *editor_on);
  app->cache = cache::Init();
  // NGINX_CACHE_GENERATION_FILE: the cache keeps its generation in that
  // file for nginx's own cache, from now on (a file that cannot be written
  // stops the start).
  std::shared_ptr<cache::GenerationFile> generation;
  if (const std::string& path = app->env->GetNginxCacheGenerationFile(); !path.empty()) {
    auto with = cache::WithGenerationFile(std::move(app->cache), path);
    if (!with) return platform::Fail(with.error());
    app->cache = std::move(with->cache);
    generation = std::move(with->file);
  }
  app->mailer = mailer::Init(*app->env);
  // SEARCH=on: the index is opened (or built) before the first request; a
  // build that fails mails the administrator. With DB_REPLICAS its reads go
  // to a replica that has caught up with the primary, or to the primary.
  if (*search_on) {
    const interfaces::IMailer* mailer = app->mailer.get();
    const interfaces::IEnv* env = app->env.get();
    auto started = search::Service::Start(
        search::Dir(*app->env), *app->db,
        [mailer, env](std::string text) -> boost::asio::awaitable<void> {
          platform::Error sent = co_await mailer->Send(
              env->GetAdminEmail(), "Ошибка на сайте " + std::string(site::kSiteDomain),
              std::move(text));
          if (sent) platform::Log(sent.Text());
        },
        *editor_on);
    if (!started) return platform::Fail(started.error());
    app->search = std::move(*started);
  }
  // With CACHE_SYNC=db the instances over one database flush together, and
  // each brings its search index up to the store when the others changed it.
  std::function<void()> on_change;
  if (app->search) on_change = [s = app->search.get()] { s->RefreshSoon(); };
  auto sync = cachesync::Init(*app->env, *app->db, *app->cache, cachesync::kPollInterval,
                              app->replicas.get(), std::move(on_change));
  if (!sync) return platform::Fail(sync.error());
  app->cacheSync = std::move(*sync);
  // Each instance empties its own cache when a scheduled time comes, and
  // brings the article into its search index.
  if (*editor_on) {
    std::function<void()> on_due;
    if (app->search) on_due = [s = app->search.get()] { s->RefreshSoon(); };
    app->schedule =
        schedule::Start(*app->db, *app->cache,
                        limits::Limit("SCHEDULE_RECHECK", schedule::kRecheck), std::move(on_due));
  }

  // The server is created with its templates loaded; a failed load is
  // reported on standard output and does not stop the start.
  platform::http::Settings server_settings = config::Init(*app);
  config::loadTemplates(server_settings);
  // An article form may carry an image of up to 10 MiB and the article's
  // text beside it.
  if (*editor_on) {
    server_settings.body_limit = std::max(server_settings.body_limit, editor::kMaxFormBody);
  }
  app->server = std::make_unique<platform::http::Server>(std::move(server_settings));

  // Before the routes, so that it wraps them: the answers nginx may keep
  // carry the generation they were made at.
  if (generation) app->server->Use("/", cache::MarkGeneration(std::move(generation)));
  router::ApplyRoutes(*app);
  // Static files, CORS and recovery come after the routes on purpose: the
  // chain is tried in registration order, so they run only for requests no
  // route answered (a file can never shadow a page). Do not move them first.
  app->server->Use("/", platform::http::Static("../../web"), {"GET", "HEAD"});
  app->server->Use("/", platform::http::Cors());
  app->server->Use("/", platform::http::Recover());
  // Said once the start has succeeded: a failed start prints its one line.
  if (*editor_on) WarnOfEditorWithoutAdministration(*app->env);
  return app;
}

}  // namespace quillmere::app
