#pragma once

// The cancellation context handed down to long-running operations.

#include <atomic>
#include <memory>

namespace platform {

// Context is the caller's context handed down to long-running operations (a
// database statement, for example). Copies share one cancellation flag: once
// any copy is cancelled, every operation that watches the context should end
// with a cancellation error. A default-made context is never cancelled.
class Context {
 public:
  Context() = default;

  // A context that can be cancelled.
  static Context Cancellable() {
    Context c;
    c.state_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  void Cancel() const {
    if (state_) state_->store(true, std::memory_order_relaxed);
  }

  bool Cancelled() const { return state_ && state_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace platform
