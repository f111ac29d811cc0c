#include "internal/services/editor/offload.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quillmere::editor {

namespace {

namespace asio = boost::asio;

// The pool lives as long as the process (a static never destroyed, so no
// step can outlive it at exit).
asio::thread_pool& Pool() {
  static asio::thread_pool* pool = new asio::thread_pool(kOffloadThreads);
  return *pool;
}

std::atomic<std::size_t> in_flight{0};

asio::awaitable<void> RunStep(std::function<void()> work) {
  work();
  co_return;
}

struct Slot {
  ~Slot() { in_flight.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

asio::awaitable<platform::Error> RunOffLoop(std::function<void()> work) {
  if (in_flight.fetch_add(1, std::memory_order_relaxed) >= kOffloadThreads + kOffloadQueue) {
    in_flight.fetch_sub(1, std::memory_order_relaxed);
    co_return platform::Error::Status(503, "Service Unavailable");
  }
  Slot slot;
  // The step runs as a coroutine of the pool; its completion resumes this
  // one through its own executor, the caller's event loop.
  co_await asio::co_spawn(Pool(), RunStep(std::move(work)), asio::use_awaitable);
  co_return platform::Error();
}

}  // namespace quillmere::editor
