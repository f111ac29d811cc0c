#include "internal/services/config/config.hpp"

#include "internal/services/config/views.hpp"

namespace quillmere::config {

platform::http::Settings Init(const interfaces::IApp& app) {
  platform::http::Settings settings;
  settings.views = initEngine(app.GetEnvService());
  settings.error_handler = initErrorHandler(app);
  settings.disable_startup_message = true;
  settings.app_name = "quillmere";
  return settings;
}

}  // namespace quillmere::config
