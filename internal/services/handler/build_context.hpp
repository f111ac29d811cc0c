#pragma once

// The context a public page's build reads the store with.

#include <chrono>

#include "platform/core/context.hpp"

namespace quillmere::handler {

// The most time one build of a public page, the feed or the sitemap spends
// waiting for the store, all its statements together: a server that stops
// answering costs its reader this long at most, never a time limit per
// statement added up.
inline constexpr std::chrono::seconds kBuildStoreBudget{10};

// The context of a build of a public page (main, tag and article pages, the
// feed and the sitemap) that starts now for `request`: its reads may come
// from a replica of the database (DB_REPLICAS), and every statement of it
// ends by kBuildStoreBudget from now. The administration area and every
// write use the request's own context instead: they read the primary.
inline platform::Context PageBuildContext(const platform::Context& request) {
  return request.WithReplicaReads().WithDeadline(std::chrono::steady_clock::now() +
                                                 kBuildStoreBudget);
}

}  // namespace quillmere::handler
