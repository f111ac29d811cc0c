#pragma once

// Keeps the page caches of several instances over one database right. With
// CACHE_SYNC=db every change that flushes the cache also increments the
// generation number in the one-row table cache_generation; every instance
// reads that number at most once a second on a background thread and empties
// its own cache when it changed. Requests never read it: a cached page still
// costs no database work. Without the setting nothing of this runs and one
// instance behaves as it always did.

#include <chrono>
#include <functional>
#include <memory>

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/cachesync.hpp"
#include "internal/interfaces/env.hpp"
#include "platform/core/result.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::cachesync {

// How often the background task reads the generation.
inline constexpr std::chrono::milliseconds kPollInterval{1000};

// The synchronisation CACHE_SYNC asks for: null when it is empty or "off";
// for "db", reads the generation once (a missing cache_generation table fails
// the start with the database's error) and starts the background task, which
// runs for the life of the process. Any other value fails. `on_change`, when
// given, is called on the task's thread after each flush the generation
// caused (the search index catches up then); it must not block.
platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(
    const interfaces::IEnv& env, platform::sql::DB& db, interfaces::ICache& cache,
    std::chrono::milliseconds poll_interval = kPollInterval,
    std::function<void()> on_change = nullptr);

}  // namespace quillmere::cachesync
