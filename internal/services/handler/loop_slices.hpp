#pragma once

// Work a request does on its own event loop for long (a flush's refresh:
// every cached page's data, render, hash and compressed forms), done in
// slices, so that the loop's other requests wait behind one slice at most.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace quillmere::handler {

// The most the loop spends on such work before it lets every request that
// is ready on it go first.
inline constexpr std::chrono::microseconds kLoopSlice{50};

// After each step of the work, Next() lets the loop's ready requests go
// first once kLoopSlice has passed since the slice began (one step may take
// longer: it is never cut).
class LoopSlices {
 public:
  boost::asio::awaitable<void> Next();

 private:
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace quillmere::handler
