// The server's settings: the template engine as its renderer, the error
// handler, and the limits that tests may shorten.

#include "internal/services/config/config.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/config/views.hpp"
#include "internal/services/errorpage/errorpage.hpp"
#include "internal/services/limits/limits.hpp"
#include "platform/core/text.hpp"

namespace quillmere::config {

namespace {

// TEST ONLY. End-to-end tests shorten the server's time limits and body
// budget through these variables, so a time-out shows in seconds instead
// of minutes; production never sets them and the server then keeps the
// limits named in platform/http/server.hpp. They are read through
// internal/services/limits, so they can only shorten a limit.
//   QM_TEST_ONLY_HTTP_TIME_LIMITS_MS=HEADER,BODY_STALL,IDLE,WRITE_STALL
//   QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES=BYTES
//   QM_TEST_ONLY_HTTP_BODY_RATE_GRACE_MS=MS (the time a body has before it
//   must keep the minimum rate)
void applyTestOnlyLimits(platform::http::Settings& settings) {
  platform::http::TimeLimits& t = settings.time_limits;
  const std::chrono::milliseconds standard[] = {t.header, t.body_stall, t.idle, t.write_stall};
  const std::vector<std::chrono::milliseconds> ms = limits::Limits("HTTP_TIME_LIMITS", standard);
  t.header = ms[0];
  t.body_stall = ms[1];
  t.idle = ms[2];
  t.write_stall = ms[3];
  t.body_rate_grace = limits::Limit("HTTP_BODY_RATE_GRACE", t.body_rate_grace);
  settings.body_budget = limits::SizeLimit("HTTP_BODY_BUDGET", settings.body_budget);
}

}  // namespace

std::optional<std::size_t> ConnectionsPerAddress(std::string_view text) {
  if (text.empty()) return kConnectionsPerAddress;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

platform::http::Settings Init(const interfaces::IApp& app) {
  platform::http::Settings settings;
  settings.renderer = std::make_shared<ViewRenderer>(initEngine(app.GetEnvService()));
  settings.error_handler = errorpage::initErrorHandler(app);
  settings.disable_startup_message = true;
  settings.app_name = "quillmere";
  settings.default_headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Content-Security-Policy", std::string(kSitePolicy)},
      {"X-Frame-Options", "DENY"},
  };
  settings.connections_per_address =
      ConnectionsPerAddress(app.GetEnvService().GetMaxConnectionsPerAddress())
          .value_or(kConnectionsPerAddress);
  // A reverse proxy brings every client's connections.
  std::string_view proxies = app.GetEnvService().GetTrustedProxies();
  for (;;) {
    const std::size_t comma = proxies.find(',');
    std::string_view item = platform::text::TrimSpace(proxies.substr(0, comma));
    if (!item.empty()) settings.unbounded_addresses.emplace_back(item);
    if (comma == std::string_view::npos) break;
    proxies.remove_prefix(comma + 1);
  }
  applyTestOnlyLimits(settings);
  return settings;
}

void loadTemplates(const platform::http::Settings& settings) {
  auto views = std::dynamic_pointer_cast<const ViewRenderer>(settings.renderer);
  if (views) loadViews(views->engine());
}

}  // namespace quillmere::config
