#pragma once

// CPU work of a flush's refresh that takes no lock the event loops take
// (the kept answers' hashes and compressed forms), shared out between
// threads of its own at the lowest priority the system has (SCHED_IDLE),
// which take only the CPU time the event loops leave, and the calling
// request's own event loop, which does one item at a time between its
// readers' requests, so the work ends in time even on CPUs the readers
// fill, while no reader waits behind more than one item. (A thread of the
// lowest priority that held a lock a loop wants could keep that loop
// waiting for as long as the CPUs stay busy.)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillmere::handler {

// How many threads do the work at most; fewer when the process may run on
// fewer CPUs (its affinity mask).
inline constexpr std::size_t kIdleThreads = 8;

// How long the caller waits, once every item has been taken, for those the
// threads are still doing before it does them itself.
inline constexpr std::chrono::milliseconds kIdleGrace{2};

// Who did an item, and so where its result is.
enum class DoneBy : std::uint8_t { kNobody, kThread, kLoop };

// Runs `work(i, by)` for every i below `n`, starting none at or after
// `until`: the threads take items from the first on, the caller's loop from
// the last down (between two items it lets every request that is ready on
// it go first), and once none is left to take, the caller does again
// those the threads have not ended within kIdleGrace (on busy CPUs a
// thread of the lowest priority may wait long for one). Resumes the caller
// on its own executor and answers, for each item, who ended it first: the
// result of work(i, kThread) or of work(i, kLoop), which write to results
// of their own (an item may be done by both). A thread may still be
// running an item after RunIdle has answered: `work` must own, or share
// the ownership of, everything it reads and writes for kThread, beyond what
// lives as long as the server. An exception from work(i, by) leaves that
// try undone. Safe from every thread.
boost::asio::awaitable<std::vector<DoneBy>> RunIdle(std::size_t n,
                                                    std::chrono::steady_clock::time_point until,
                                                    std::function<void(std::size_t, DoneBy)> work);

}  // namespace quillmere::handler
