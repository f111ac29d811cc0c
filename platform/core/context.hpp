#pragma once

// The cancellation context handed down to long-running operations.

#include <atomic>
#include <chrono>
#include <memory>

namespace platform {

// Context is the caller's context handed down to long-running operations (a
// database statement, for example). Copies share one cancellation flag: once
// any copy is cancelled, every operation that watches the context should end
// with a cancellation error. A default-made context is never cancelled.
//
// A context may also carry a deadline, the time by which every operation
// started with it must have answered (one limit for all of a request's
// statements together, not one per statement), and may allow reads from a
// replica of the store. Both are values of the copy they are set on.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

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

  // A copy whose operations must answer by `deadline` (the earlier one when
  // this context has a deadline already).
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.has_deadline_ || deadline < c.deadline_) c.deadline_ = deadline;
    c.has_deadline_ = true;
    return c;
  }
  bool HasDeadline() const { return has_deadline_; }
  // Meaningful only when HasDeadline().
  Clock::time_point Deadline() const { return deadline_; }

  // A copy whose reads a replica of the store may answer (the store decides
  // which, and whether one is fit); writes never go there.
  Context WithReplicaReads() const {
    Context c = *this;
    c.replica_reads_ = true;
    return c;
  }
  // A copy whose reads go to the primary store only.
  Context WithoutReplicaReads() const {
    Context c = *this;
    c.replica_reads_ = false;
    return c;
  }
  bool ReplicaReads() const { return replica_reads_; }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
  Clock::time_point deadline_{};
  bool has_deadline_ = false;
  bool replica_reads_ = false;
};

}  // namespace platform
