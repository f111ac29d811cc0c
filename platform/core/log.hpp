#pragma once

// One dated line to standard error.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Writes one line to standard error: the local date as year/month/day, a
// space, the time as hour:minute:second, a space, and the message.
inline void Log(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
