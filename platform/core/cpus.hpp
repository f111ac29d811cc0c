#pragma once

// How many CPUs this process may run on: the count of its affinity mask
// (taskset narrows it), or the machine's when the mask cannot be read. The
// HTTP server's event loops and the database's blocking pool are sized from
// it.

#include <sched.h>

#include <thread>
#include <vector>

namespace platform {

// The CPUs of this process's affinity mask, in order; empty when the mask
// cannot be read.
inline std::vector<int> UsableCpuList() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

inline unsigned UsableCpus() {
  std::size_t n = UsableCpuList().size();
  if (n > 0) return static_cast<unsigned>(n);
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

// Keeps the calling thread on one CPU; false when the system refuses.
inline bool PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace platform
