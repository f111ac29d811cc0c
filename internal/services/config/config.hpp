#pragma once

#include "internal/interfaces/app.hpp"
#include "platform/http/server.hpp"

namespace quillmere::config {

// The settings the HTTP server is created with: the view engine (as its
// renderer), the error handler, no start-up banner and the application name.
// Nothing is read from disk here; loadTemplates reads the templates.
platform::http::Settings Init(const interfaces::IApp& app);

// Loads the templates of the view engine that Init put in `settings`, as the
// server is created; a failed load prints "views: " and the error's text on
// standard output and does not stop the start.
void loadTemplates(const platform::http::Settings& settings);

}  // namespace quillmere::config
