#pragma once

// Scheduled publishing (ARTICLE_EDITOR=on). An article ticked "Опубликована"
// whose publication time is still to come is on no public page until that
// time. Each instance reads the next such time from the store on a thread
// of its own and empties its page cache when it comes, so the article
// appears with no request and no write to trigger it, on every instance
// over the database (each one watches for itself). A change made through
// any instance is seen at the next read, at most kRecheck later; one made
// here asks for a read at once (Reschedule). Requests never wait on it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/interfaces/cache.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::schedule {

// The longest the watcher sleeps before it reads the next time again.
inline constexpr std::chrono::milliseconds kRecheck{20000};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Reads the next scheduled time at once (after a save that may have set
  // or moved one). Thread-safe; returns at once.
  virtual void Reschedule() = 0;
};

// Starts the watcher; it runs for the life of the returned object.
// `on_due`, when given, is called on the watcher's thread after each flush
// for a time that has come (the search brings the article in).
std::unique_ptr<Watcher> Start(platform::sql::DB& db, interfaces::ICache& cache,
                               std::chrono::milliseconds recheck = kRecheck,
                               std::function<void()> on_due = {});

}  // namespace quillmere::schedule
