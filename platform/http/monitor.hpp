#pragma once

// The server monitor: a page and a JSON reading of the process's and the
// machine's load.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

struct MonitorOptions {
  // The page's title and heading.
  std::string title = "Server Monitor";
  // How often the background task takes a reading; the page polls this much
  // less 200 ms after each update.
  std::chrono::milliseconds refresh{3000};
  // Where the page loads its chart library (Chart.js 2.9) and its font from,
  // and the integrity hash of that exact library file.
  std::string chart_js_url = "https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/Chart.min.js";
  std::string chart_js_integrity =
      "sha384-zNy6FEbO50N+Cg5wap8IKA4M/ZnLJgzc6w2NqACZaK0u0FXfOWRRJOnQtpZun8ha";
  std::string font_url = "https://fonts.googleapis.com/css?family=Roboto:400,900&display=swap";
  // Where that stylesheet's font files come from.
  std::string font_files_origin = "https://fonts.gstatic.com";
  // A link above the heading back to where the monitor is reached from;
  // none when the address is empty.
  std::string back_url;
  std::string back_text = "Back";
  std::string back_lang;  // the text's language, when not the page's (English)
  // Further members of the JSON answer after "os", asked for at every
  // answer: each a name and its value as JSON text (the caller's own
  // serializer's output). None by default.
  std::function<std::vector<std::pair<std::string, std::string>>()> extra_json;
};

// The server monitor: the process's and the machine's load, read from Linux's
// /proc. Making it takes one reading at once and starts a background task
// that takes one every `refresh` for as long as the handler (any copy of it)
// lives. A GET with "Accept: application/json" exactly is answered with the
// latest readings as
//   {"pid":{"cpu":..,"ram":..,"conns":..},
//    "os":{"cpu":..,"ram":..,"total_ram":..,"load_avg":..,"conns":..}}
// (and the members of `extra_json` after "os")
// and every other GET with the monitor page (composed once, here), which
// polls that JSON and draws it. Any other method ends in the status error 405.
// The page goes out with a Content-Security-Policy of its own: its inline
// style and script by their hashes, the chart library's and the font's hosts
// and nothing else (MonitorPolicy).
Handler Monitor(MonitorOptions options = {});

namespace detail {

// One set of figures, as the JSON answer shows them.
struct MonitorReadings {
  double pid_cpu = 0;              // the process's CPU use in percent, divided by 10
  std::uint64_t pid_ram = 0;       // resident memory, bytes
  std::int64_t pid_conns = 0;      // TCP sockets of the process
  double os_cpu = 0;               // the machine's CPU use in percent since the previous reading
  std::uint64_t os_ram = 0;        // memory in use, bytes
  std::uint64_t os_total_ram = 0;  // total memory, bytes
  double os_load_avg = 0;          // one-minute load average
  std::int64_t os_conns = 0;       // TCP sockets of the machine (its network namespace)
};

// Takes readings from a /proc tree and keeps the latest figures, each
// replaced atomically. One thread takes readings; any thread may copy them.
// A figure whose source cannot be read keeps its previous value (memory, the
// load average, the machine's CPU share) or reads 0 until the next reading
// (the process's CPU share, the connection counts); one never read is 0.
class MonitorSampler {
 public:
  explicit MonitorSampler(std::string proc_root = "/proc");
  MonitorSampler(const MonitorSampler&) = delete;
  MonitorSampler& operator=(const MonitorSampler&) = delete;

  void TakeReading();
  MonitorReadings Copy() const;

 private:
  struct PidSample {
    std::uint64_t cpu_ticks;
    double at;  // seconds since boot
  };
  std::string Path(std::string_view name) const;

  const std::string root_;
  const double ticks_per_second_;
  const std::uint64_t page_size_;

  std::atomic<double> pid_cpu_{0};
  std::atomic<std::uint64_t> pid_ram_{0};
  std::atomic<std::int64_t> pid_conns_{0};
  std::atomic<double> os_cpu_{0};
  std::atomic<std::uint64_t> os_ram_{0};
  std::atomic<std::uint64_t> os_total_ram_{0};
  std::atomic<double> os_load_avg_{0};
  std::atomic<std::int64_t> os_conns_{0};

  // Only the reading thread touches these.
  std::optional<PidSample> pid_before_;
  std::uint64_t os_total_before_ = 0;
  std::uint64_t os_idle_before_ = 0;
};

// The JSON answer for a set of figures, members in the order above.
std::string MonitorJson(const MonitorReadings& r);

// The monitor page for these options.
std::string MonitorPage(const MonitorOptions& options);

// The Content-Security-Policy the page satisfies: scripts only from the
// chart library's origin and the page's inline script (by its SHA-256),
// styles from the font stylesheet's origin and the inline style, fonts from
// `font_files_origin`, polls to the site itself; no plugins, no base, no
// framing, no forms.
std::string MonitorPolicy(const MonitorOptions& options, std::string_view page);

// Parsers of the /proc files a reading uses; nothing when the text is not
// what Linux writes.

// /proc/stat: the "cpu" line's total and idle (idle + iowait) clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::optional<CpuTimes> ParseProcStat(std::string_view text);

// The busy share in percent between two readings of /proc/stat; nothing when
// no tick has passed.
std::optional<double> CpuPercent(const CpuTimes& before, const CpuTimes& after);

// /proc/meminfo: total and in-use memory (total less MemAvailable, or less
// free, buffers and page cache on kernels without MemAvailable), bytes.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
std::optional<MemoryFigures> ParseMeminfo(std::string_view text);

// /proc/loadavg: the one-minute load average.
std::optional<double> ParseLoadavg(std::string_view text);

// /proc/<pid>/stat: user plus system time, and the start time after boot,
// in clock ticks.
struct PidTimes {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<PidTimes> ParsePidStat(std::string_view text);

// /proc/<pid>/statm: resident pages.
std::optional<std::uint64_t> ParseStatmResident(std::string_view text);

// /proc/net/tcp or tcp6: the number of sockets listed, and how many of them
// have an inode in `inodes` (sorted); nothing for a text without the header.
struct TcpCounts {
  std::int64_t all = 0;
  std::int64_t owned = 0;
};
std::optional<TcpCounts> CountTcp(std::string_view text, const std::vector<std::uint64_t>& inodes);

}  // namespace detail

}  // namespace platform::http
