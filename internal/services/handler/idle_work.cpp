// The refresh's threads at the lowest priority, and the work shared out
// between them and the caller's event loop.

#include "internal/services/handler/idle_work.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quillmere::handler {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::size_t Threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::clamp<std::size_t>(cpus, 1, kIdleThreads);
}

// The pool lives as long as the process (a static never destroyed, so no
// work can outlive it at exit).
asio::thread_pool& Pool() {
  static asio::thread_pool* pool = new asio::thread_pool(Threads());
  return *pool;
}

// Each of the pool's threads lowers itself once, on its first work: a
// SCHED_IDLE thread runs only when no thread of normal priority wants the
// CPU, and one that wakes takes the CPU back at once. Where the policy is
// refused, the thread runs at the highest nice value instead.
void Lower() {
  thread_local const bool lowered = [] {
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) == 0) return true;
    return nice(19) != -1;
  }();
  (void)lowered;
}

// One RunIdle's items, shared by its threads and its caller; the last
// owner frees it, which may be a thread that ended after the caller left.
struct Job {
  Job(std::size_t items, Clock::time_point deadline, std::function<void(std::size_t, DoneBy)> w)
      : n(items), until(deadline), work(std::move(w)) {}

  const std::size_t n;
  const Clock::time_point until;
  const std::function<void(std::size_t, DoneBy)> work;
  const std::unique_ptr<std::atomic<bool>[]> taken = std::make_unique<std::atomic<bool>[]>(n);
  const std::unique_ptr<std::atomic<bool>[]> ended = std::make_unique<std::atomic<bool>[]>(n);
  std::atomic<std::size_t> running{0};  // threads still at work
};

bool Try(Job& job, std::size_t i, DoneBy by) {
  try {
    job.work(i, by);
    return true;
  } catch (...) {
    return false;  // this try is left undone
  }
}

void Work(const std::shared_ptr<Job>& job) {
  Lower();
  for (std::size_t i = 0; i < job->n && Clock::now() < job->until; ++i) {
    if (job->taken[i].exchange(true, std::memory_order_acq_rel)) continue;
    if (Try(*job, i, DoneBy::kThread)) job->ended[i].store(true, std::memory_order_release);
  }
  job->running.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

asio::awaitable<std::vector<DoneBy>> RunIdle(std::size_t n, Clock::time_point until,
                                             std::function<void(std::size_t, DoneBy)> work) {
  std::vector<DoneBy> done(n, DoneBy::kNobody);
  if (n == 0 || Clock::now() >= until) co_return done;
  auto job = std::make_shared<Job>(n, until, std::move(work));
  const std::size_t threads = std::min(n, Threads());
  job->running.store(threads, std::memory_order_relaxed);
  for (std::size_t t = 0; t < threads; ++t) asio::post(Pool(), [job] { Work(job); });
  const auto executor = co_await asio::this_coro::executor;
  auto ended = [&job](std::size_t i) { return job->ended[i].load(std::memory_order_acquire); };
  // The loop's share, from the last item down, one between two turns of
  // the loop.
  for (std::size_t i = n; i-- > 0 && Clock::now() < until;) {
    if (job->taken[i].exchange(true, std::memory_order_acq_rel)) continue;
    if (Try(*job, i, DoneBy::kLoop)) done[i] = DoneBy::kLoop;
    co_await asio::post(executor, asio::use_awaitable);
  }
  // The items the threads took and have not ended: a while for them, then
  // the loop's own try.
  asio::steady_timer timer(executor);
  for (int wait = 0; wait < 2 && job->running.load(std::memory_order_acquire) > 0; ++wait) {
    timer.expires_after(kIdleGrace / 2);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] != DoneBy::kNobody) continue;
    if (ended(i)) {
      done[i] = DoneBy::kThread;
      continue;
    }
    if (Clock::now() >= until) continue;
    if (Try(*job, i, DoneBy::kLoop)) done[i] = DoneBy::kLoop;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return done;
}

}  // namespace quillmere::handler
