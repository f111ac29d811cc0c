#pragma once

// A build in flight after a cache miss: the other requests that miss the same
// key wait for it instead of reading the store again (see BuildAndKeep in
// shared_build.hpp). It lands once, with a value or an error, and wakes
// whoever waits then.

#include <any>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/interfaces/cache.hpp"
#include "platform/core/error.hpp"

namespace quillmere::interfaces {

class ICache::Flight {
 public:
  // What OnLanded hands out; 0 means the flight had landed already.
  using Ticket = std::uint64_t;

  // `gen`: the generation the builder noted before reading anything.
  explicit Flight(Gen gen) : gen_(gen) {}
  Gen gen() const { return gen_; }

  // Keeps `wake`, to be called when the flight lands, and returns its
  // ticket; 0 (and `wake` dropped) when it has landed already. `wake` runs
  // on the lander's thread under the flight's lock, so it must only pass
  // the news on (post to the waiter's own thread) and never wait.
  Ticket OnLanded(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (landed_) return 0;
    wakers_.emplace_back(++last_ticket_, std::move(wake));
    return last_ticket_;
  }
  // Drops the waker of `ticket`: once Forget returns, it is not running
  // and never will, so its waiter may go (with its event loop).
  void Forget(Ticket ticket) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [ticket](const auto& w) { return w.first == ticket; });
  }
  // The outcome, and whether the builder stored the value (at gen());
  // the first landing counts, later ones change nothing.
  void Land(std::any value, platform::Error err, bool kept = false) {
    std::lock_guard lock(mu_);
    if (landed_) return;
    landed_ = true;
    value_ = std::move(value);
    err_ = std::move(err);
    kept_ = kept;
    for (auto& w : wakers_) w.second();
    wakers_.clear();
  }
  // Whether it has landed, and with what (read only after it has).
  bool Landed() const {
    std::lock_guard lock(mu_);
    return landed_;
  }
  const std::any& value() const { return value_; }
  const platform::Error& error() const { return err_; }
  bool kept() const { return kept_; }

 private:
  const Gen gen_;
  mutable std::mutex mu_;
  bool landed_ = false;
  std::any value_;
  platform::Error err_;
  bool kept_ = false;
  Ticket last_ticket_ = 0;
  std::vector<std::pair<Ticket, std::function<void()>>> wakers_;
};

}  // namespace quillmere::interfaces
