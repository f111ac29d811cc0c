#pragma once

// The route table of the blog.

#include "internal/interfaces/app.hpp"

namespace quillmere::router {

// Registers the public page routes and then, when both administration
// credentials are set, the administration group, in their fixed order, on the
// app's server.
void ApplyRoutes(const interfaces::IApp& app);

}  // namespace quillmere::router
