#pragma once

// The editor's CPU-heavy steps (Markdown turned into HTML, an uploaded
// image checked and hashed) run here, off the event loops: a text of a few
// megabytes takes seconds, and the loop that ran it would answer no one
// else meanwhile.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "platform/core/error.hpp"

namespace quillmere::editor {

// The pool's threads, and how many steps may wait for one at most.
inline constexpr std::size_t kOffloadThreads = 2;
inline constexpr std::size_t kOffloadQueue = 16;

// Runs `work` on the pool and resumes the caller on its own executor once
// it is done; an exception from `work` reaches the caller. With kOffloadThreads
// steps running and kOffloadQueue waiting, nothing runs and the status error
// 503 is returned. Safe from every thread.
boost::asio::awaitable<platform::Error> RunOffLoop(std::function<void()> work);

}  // namespace quillmere::editor
