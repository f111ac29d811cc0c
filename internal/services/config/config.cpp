#include "internal/services/config/config.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/services/config/views.hpp"
#include "internal/services/errorpage/errorpage.hpp"

namespace quillmere::config {

namespace {

// Whole decimal numbers separated by commas; nothing when any is not one.
std::vector<unsigned long long> Numbers(std::string_view text) {
  std::vector<unsigned long long> out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (item.empty() || item.size() > 18) return {};
    unsigned long long v = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    out.push_back(v);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// TEST ONLY. End-to-end tests shorten the server's time limits and body
// budget through these two variables, so a time-out shows in seconds instead
// of minutes; production never sets them and the server then keeps the
// limits named in platform/http/server.hpp. This is the one place that reads
// them.
//   QM_TEST_ONLY_HTTP_TIME_LIMITS_MS=HEADER,BODY_STALL,IDLE,WRITE_STALL
//   QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES=BYTES
void applyTestOnlyLimits(platform::http::Settings& settings) {
  if (const char* v = std::getenv("QM_TEST_ONLY_HTTP_TIME_LIMITS_MS")) {
    std::vector<unsigned long long> ms = Numbers(v);
    if (ms.size() == 4) {
      using std::chrono::milliseconds;
      settings.time_limits.header = milliseconds(ms[0]);
      settings.time_limits.body_stall = milliseconds(ms[1]);
      settings.time_limits.idle = milliseconds(ms[2]);
      settings.time_limits.write_stall = milliseconds(ms[3]);
    }
  }
  if (const char* v = std::getenv("QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES")) {
    std::vector<unsigned long long> bytes = Numbers(v);
    if (bytes.size() == 1) settings.body_budget = static_cast<std::size_t>(bytes[0]);
  }
}

}  // namespace

platform::http::Settings Init(const interfaces::IApp& app) {
  platform::http::Settings settings;
  settings.renderer = std::make_shared<ViewRenderer>(initEngine(app.GetEnvService()));
  settings.error_handler = errorpage::initErrorHandler(app);
  settings.disable_startup_message = true;
  settings.app_name = "quillmere";
  applyTestOnlyLimits(settings);
  return settings;
}

void loadTemplates(const platform::http::Settings& settings) {
  auto views = std::dynamic_pointer_cast<const ViewRenderer>(settings.renderer);
  if (views) loadViews(views->engine());
}

}  // namespace quillmere::config
