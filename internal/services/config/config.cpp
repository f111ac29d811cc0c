#include "internal/services/config/config.hpp"

#include <memory>

#include "internal/services/config/views.hpp"

namespace quillmere::config {

platform::http::Settings Init(const interfaces::IApp& app) {
  platform::http::Settings settings;
  settings.renderer = std::make_shared<ViewRenderer>(initEngine(app.GetEnvService()));
  settings.error_handler = initErrorHandler(app);
  settings.disable_startup_message = true;
  settings.app_name = "quillmere";
  return settings;
}

void loadTemplates(const platform::http::Settings& settings) {
  auto views = std::dynamic_pointer_cast<const ViewRenderer>(settings.renderer);
  if (views) loadViews(views->engine());
}

}  // namespace quillmere::config
