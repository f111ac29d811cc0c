#pragma once

// The server's settings, its security headers and the template engine's
// set-up.

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/interfaces/app.hpp"
#include "platform/http/server.hpp"

namespace quillmere::config {

// The Content-Security-Policy of every answer: scripts, styles, fonts and
// polls from the site itself only (no inline code: the templates have none),
// images also from any https address (an article's cover may live
// elsewhere), no plugins, no <base>, never inside a frame, forms to the site
// only. A page that needs more sets its own (the monitor).
inline constexpr std::string_view kSitePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

// The settings the HTTP server is created with: the view engine (as its
// renderer), the error handler, no start-up banner, the application name and
// the headers browsers honour on every answer (nosniff, the referrer policy,
// kSitePolicy and, for browsers that predate frame-ancestors,
// X-Frame-Options: DENY). HSTS belongs to TLS, so to the proxy in front.
// Nothing is read from disk here; loadTemplates reads the templates.
// The per-address connection bound follows MAX_CONNECTIONS_PER_ADDRESS
// (ConnectionsPerAddress), and spares the TRUSTED_PROXIES.
platform::http::Settings Init(const interfaces::IApp& app);

// The connections one client address may hold by MAX_CONNECTIONS_PER_ADDRESS:
// kConnectionsPerAddress when empty, 0 for no bound; nothing when the text
// is not a whole number (the start refuses it).
inline constexpr std::size_t kConnectionsPerAddress = 1024;
std::optional<std::size_t> ConnectionsPerAddress(std::string_view text);

// Loads the templates of the view engine that Init put in `settings`, as the
// server is created; a failed load prints "views: " and the error's text on
// standard output and does not stop the start.
void loadTemplates(const platform::http::Settings& settings);

}  // namespace quillmere::config
