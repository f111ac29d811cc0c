#pragma once

#include "internal/interfaces/app.hpp"

namespace quillmere::router {

// Registers the public page routes, in their fixed order, on the app's server.
void ApplyRoutes(const interfaces::IApp& app);

}  // namespace quillmere::router
