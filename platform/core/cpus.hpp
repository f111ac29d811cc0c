#pragma once

// How many CPUs this process may run on: the count of its affinity mask
// (taskset narrows it), or the machine's when the mask cannot be read. The
// HTTP server's event loops and the database's blocking pool are sized from
// it.

#include <sched.h>

#include <thread>

namespace platform {

inline unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace platform
