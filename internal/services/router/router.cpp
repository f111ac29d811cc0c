#include "internal/services/router/router.hpp"

#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/reader.hpp"
#include "platform/http/server.hpp"

namespace quillmere::router {

void ApplyRoutes(const interfaces::IApp& app) {
  platform::http::Server& server = app.GetServer();
  server.Get("/", handler::MainPageHandler(app));
  server.Get("/tag/:tag", handler::TagHandler(app));
  server.Get("/article/:article", handler::ArticleHandler(app));
  server.Get("/feed.xml", handler::FeedHandler(app));
  server.Get("/sitemap.xml", handler::SitemapHandler(app));
  server.Get("/robots.txt", handler::RobotsHandler(app));
}

}  // namespace quillmere::router
