#pragma once

// Keeps the page caches of several instances over one database right. With
// CACHE_SYNC=db every change that flushes the cache also increments the
// generation number in the one-row table cache_generation; every instance
// reads that number at most once a second on a background thread and empties
// its own cache when it changed. Requests never read it: a cached page still
// costs no database work. Without the setting nothing of this runs and one
// instance behaves as it always did.
//
// With read replicas (DB_REPLICAS) the row also carries the primary's GTID
// position after the change, and an instance that sees a new generation
// first requires that position of the replicas it reads pages from, then
// empties its cache: no page of the new generation is built from a replica
// that has not applied the change.

#include <chrono>
#include <functional>
#include <memory>

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/cachesync.hpp"
#include "internal/interfaces/env.hpp"
#include "platform/core/result.hpp"

namespace platform::sql {
class DB;
class Replicas;
}  // namespace platform::sql

namespace quillmere::cachesync {

// How often the background task reads the generation.
inline constexpr std::chrono::milliseconds kPollInterval{1000};

// The synchronisation CACHE_SYNC asks for: null when it is empty or "off";
// for "db", reads the generation once (a missing cache_generation table fails
// the start with the database's error) and starts the background task, which
// runs for the life of the process. Any other value fails. `db` is the
// primary; `replicas`, when given, are told each new generation's position
// (the table gains its column for it at start when it has none).
// `on_change`, when given, is called on the task's thread after each flush
// the generation caused (the search index catches up then); it must not
// block.
platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(
    const interfaces::IEnv& env, platform::sql::DB& db, interfaces::ICache& cache,
    std::chrono::milliseconds poll_interval = kPollInterval,
    platform::sql::Replicas* replicas = nullptr, std::function<void()> on_change = nullptr);

}  // namespace quillmere::cachesync
