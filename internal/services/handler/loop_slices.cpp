// Long work on an event loop, in slices.

#include "internal/services/handler/loop_slices.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere::handler {

boost::asio::awaitable<void> LoopSlices::Next() {
  if (std::chrono::steady_clock::now() - began_ < kLoopSlice) co_return;
  // Queued behind every handler that is ready now.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  began_ = std::chrono::steady_clock::now();
}

}  // namespace quillmere::handler
