// The route table: the public pages, then the administration behind its
// login.

#include "internal/services/router/router.hpp"

#include <boost/json.hpp>

#include "internal/services/editor/editor.hpp"
#include "internal/services/handler/admin/article.hpp"
#include "internal/services/handler/admin/article_editor.hpp"
#include "internal/services/handler/admin/tag.hpp"
#include "internal/services/handler/feed_sitemap_robots.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/pages.hpp"
#include "internal/services/limits/limits.hpp"
#include "internal/services/media/media.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/compress.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/monitor.hpp"
#include "platform/http/server.hpp"
#include "platform/sql/replicas.hpp"

namespace quillmere::router {

namespace {

// The replicas as the monitor's JSON shows them:
//   [{"address":"host:port","in_use":true,"lag_ms":3,"reads":120,"error":""}, ...]
std::string ReplicasJson(const platform::sql::Replicas& replicas) {
  boost::json::array list;
  for (const platform::sql::ReplicaStatus& s : replicas.Status()) {
    boost::json::object one;
    one.emplace("address", s.address);
    one.emplace("in_use", s.in_use);
    one.emplace("lag_ms", s.lag_ms);
    one.emplace("reads", s.reads);
    one.emplace("error", s.error);
    list.push_back(std::move(one));
  }
  return boost::json::serialize(list);
}

// The administration area under /admin: basic authentication with the one
// user of the settings, then the cross-site check, then the pages. Without
// both credentials the area does not exist at all.
void applyAdminRoutes(const interfaces::IApp& app, platform::http::Server& server) {
  const std::string& user = app.GetEnvService().GetAdminUser();
  const std::string& password = app.GetEnvService().GetAdminPassword();
  if (user.empty() || password.empty()) return;

  // Nothing under /admin is ever kept by a cache, the refusals of the
  // authentication and the error pages included: set first, for every path
  // the area covers.
  server.Use("/admin", platform::http::WithHeaders({{"Cache-Control", "no-store"}}));

  // Start-up has already refused a list that does not parse.
  auto proxies = std::make_shared<const platform::http::TrustedProxies>(
      platform::http::TrustedProxies::Parse(app.GetEnvService().GetTrustedProxies())
          .value_or(platform::http::TrustedProxies()));

  platform::http::BasicAuthOptions auth;
  auth.users.emplace(user, password);
  // Ten refusals from one client address within ten minutes lock that
  // address out until the ten minutes end (tests shorten the window).
  // Refusals from addresses that have not signed in lately share a bound
  // of their own, so that many addresses guess no faster than a few.
  auth.throttle.window = limits::Limit("AUTH_THROTTLE_WINDOW", auth.throttle.window);
  auth.throttle.max_total_failures =
      limits::CountLimit("AUTH_THROTTLE_TOTAL", auth.throttle.max_total_failures);
  auth.proxies = proxies;
  platform::http::BasicAuthGuard guard(std::move(auth));
  // Only the administrator's requests have their bodies read: the one that
  // the authentication will pass is known from its header, and any other
  // is answered before its body comes in.
  server.TakeBodies("/admin",
                    [guard](const platform::http::Ctx& ctx) { return guard.Passes(ctx); });
  // The authentication runs for every path that begins with /admin (letter
  // case aside), /administrator included; the cross-site check after it.
  platform::http::Group admin = server.MakeGroup("/admin", guard.Step());
  server.Use("/admin", platform::http::SameOrigin(proxies));
  // Its pages are made per request: the large ones (the article list, the
  // editor's preview) go out compressed to a browser that asks.
  server.Use("/admin", platform::http::CompressLarge());

  // The monitor takes its first reading here and starts its statistics task,
  // which runs for the life of the process.
  platform::http::MonitorOptions monitor;
  monitor.back_url = "/admin";
  monitor.back_text = "Администрирование";
  monitor.back_lang = "ru";
  // With DB_REPLICAS the readings name the replicas, whether each is in use
  // and its lag.
  if (platform::sql::Replicas* replicas = app.GetReplicas()) {
    monitor.extra_json = [replicas] {
      return std::vector<std::pair<std::string, std::string>>{
          {"replicas", ReplicasJson(*replicas)}};
    };
  }
  admin.Get("/metrics", platform::http::Monitor(std::move(monitor)));
  if (editor::IsOn(app.GetEnvService())) {
    // ARTICLE_EDITOR=on: the article pages write, and drafts get a preview.
    handler::admin::ArticleEditorRoutes articles = handler::admin::ArticleEditorHandlers(app);
    admin.Get("/", std::move(articles.list));
    admin.All("/article/add", std::move(articles.add));
    admin.All("/article/edit/:id<int>", std::move(articles.edit));
    admin.All("/article/delete/:id<int>", std::move(articles.remove));
    admin.Get("/article/preview/:id<int>", std::move(articles.preview));
    admin.Get("/article/revisions/:id<int>", std::move(articles.revisions));
    admin.All("/article/revisions/:id<int>/:rev<int>", std::move(articles.revision));
    admin.Post("/media/upload", std::move(articles.upload));
    admin.All("/media", std::move(articles.media));
  } else {
    admin.Get("/", handler::admin::ArticleHandler(app));
    admin.All("/article/add", handler::admin::EmptyHandler(app));
    admin.All("/article/edit/:id<int>", handler::admin::EditArticleHandler(app));
    admin.All("/article/delete/:id<int>", handler::admin::EmptyHandler(app));
  }
  admin.Get("/tag", handler::admin::TagHandler(app));
  admin.All("/tag/add", handler::admin::AddTagHandler(app));
  admin.All("/tag/edit/:id<int>", handler::admin::EditTagHandler(app));
  admin.All("/tag/delete/:id<int>", handler::admin::DeleteTagHandler(app));
}

}  // namespace

void ApplyRoutes(const interfaces::IApp& app) {
  platform::http::Server& server = app.GetServer();
  // No public route takes a body: a request's body is read only where the
  // administration area says so below.
  server.LimitBodies();
  server.Get("/", handler::MainPageHandler(app));
  server.Get("/tag/:tag", handler::TagHandler(app));
  // PAGE_SIZE: the main page and the tag pages a page at a time.
  if (handler::PageSizeOf(app.GetEnvService()).value_or(0) > 0) {
    server.Get("/page/:page", handler::MainPageNumberHandler(app));
    server.Get("/tag/:tag/page/:page", handler::TagPageNumberHandler(app));
  }
  server.Get("/article/:article", handler::ArticleHandler(app));
  server.Get("/feed.xml", handler::FeedHandler(app));
  server.Get("/sitemap.xml", handler::SitemapHandler(app));
  server.Get("/robots.txt", handler::RobotsHandler(app));
  // The editor's uploaded images; without the editor /media/ is an unknown
  // path like any other.
  if (editor::IsOn(app.GetEnvService())) {
    server.Get(media::kRoute, media::MediaHandler(editor::MediaDir(app.GetEnvService())));
  }
  // SEARCH=on: the results page; without it /search is an unknown path.
  if (const interfaces::ISearch* search = app.GetSearch()) {
    server.Get("/search", search->PageHandler(app));
  }
  applyAdminRoutes(app, server);
}

}  // namespace quillmere::router
