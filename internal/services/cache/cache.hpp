#pragma once

// The page cache's store, made empty at start.

#include <memory>

#include "internal/interfaces/cache.hpp"

namespace quillmere::cache {

// A new, empty page cache: one map under a readers-writer lock. Readers run
// in parallel; FlushAll swaps in a new map, so values fetched before a flush
// stay valid for as long as their holders keep them.
std::unique_ptr<interfaces::ICache> Init();

}  // namespace quillmere::cache
