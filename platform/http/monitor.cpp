// The server monitor's readings from /proc, taken by a background task, and
// the handler that answers them as JSON or as its page.

#include "platform/http/monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform::http {

namespace asio = boost::asio;

namespace detail {

namespace {

// The largest /proc file a reading reads; /proc/net/tcp holds about 150
// bytes a socket, so this is room for hundreds of thousands of them.
constexpr std::size_t kMaxProcFile = 128 * 1024 * 1024;

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next blank-separated word of `text`, which loses it.
std::string_view NextWord(std::string_view& text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  std::size_t end = text.find_first_of(" \t\n");
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

std::string_view NextLine(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  std::string_view line = NextLine(text);
  if (NextWord(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest and guest_nice are
  // already counted in user and nice.
  CpuTimes t;
  for (int i = 0; i < 8; ++i) {
    std::string_view word = NextWord(line);
    std::uint64_t v = 0;
    if (word.empty() && i >= 4) break;  // older kernels list fewer fields
    if (!ParseNumber(word, v)) return std::nullopt;
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;
  }
  return t;
}

std::optional<double> CpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = static_cast<double>(after.idle - before.idle);
  return std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
}

std::optional<MemoryFigures> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    std::string_view name = NextWord(line);
    std::string_view value = NextWord(line);
    std::uint64_t kib = 0;
    if (!ParseNumber(value, kib) || kib > UINT64_MAX / 1024) continue;
    const std::uint64_t bytes = kib * 1024;
    if (name == "MemTotal:") total = bytes;
    if (name == "MemAvailable:") available = bytes;
    if (name == "MemFree:") free = bytes;
    if (name == "Buffers:") buffers = bytes;
    if (name == "Cached:") cached = bytes;
  }
  if (!total) return std::nullopt;
  std::uint64_t unused = 0;
  if (available) {
    unused = *available;
  } else if (free && buffers && cached) {
    unused = *free + *buffers + *cached;
  } else {
    return std::nullopt;
  }
  return MemoryFigures{*total, *total - std::min(unused, *total)};
}

std::optional<double> ParseLoadavg(std::string_view text) {
  std::string_view word = NextWord(text);
  double v = 0;
  if (!ParseNumber(word, v) || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<PidTimes> ParsePidStat(std::string_view text) {
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ')' start with the third, the state.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  std::string_view fields[20];
  for (std::string_view& f : fields) {
    f = NextWord(text);
    if (f.empty()) return std::nullopt;
  }
  std::uint64_t utime = 0, stime = 0, start = 0;
  if (!ParseNumber(fields[11], utime) || !ParseNumber(fields[12], stime) ||
      !ParseNumber(fields[19], start)) {
    return std::nullopt;
  }
  return PidTimes{utime + stime, start};
}

std::optional<std::uint64_t> ParseStatmResident(std::string_view text) {
  NextWord(text);  // size
  std::uint64_t pages = 0;
  if (!ParseNumber(NextWord(text), pages)) return std::nullopt;
  return pages;
}

std::optional<TcpCounts> CountTcp(std::string_view text, const std::vector<std::uint64_t>& inodes) {
  std::string_view header = NextLine(text);
  if (NextWord(header) != "sl") return std::nullopt;
  TcpCounts counts;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    std::string_view words[10];
    bool whole = true;
    for (std::string_view& w : words) {
      w = NextWord(line);
      if (w.empty()) whole = false;
    }
    if (!whole) continue;
    ++counts.all;
    std::uint64_t inode = 0;
    if (ParseNumber(words[9], inode) && inode != 0 &&
        std::binary_search(inodes.begin(), inodes.end(), inode)) {
      ++counts.owned;
    }
  }
  return counts;
}

std::string MonitorJson(const MonitorReadings& r) {
  boost::json::object pid;
  pid.emplace("cpu", r.pid_cpu);
  pid.emplace("ram", r.pid_ram);
  pid.emplace("conns", r.pid_conns);
  boost::json::object os;
  os.emplace("cpu", r.os_cpu);
  os.emplace("ram", r.os_ram);
  os.emplace("total_ram", r.os_total_ram);
  os.emplace("load_avg", r.os_load_avg);
  os.emplace("conns", r.os_conns);
  boost::json::object all;
  all.emplace("pid", std::move(pid));
  all.emplace("os", std::move(os));
  return boost::json::serialize(all);
}

}  // namespace detail

namespace {

using detail::kMaxProcFile;
using detail::MonitorReadings;
using detail::ParseNumber;

// Reads a whole file (a /proc file reports no size, so it is read to its
// end); nothing when it cannot be read or is larger than the bound.
std::optional<std::string> ReadFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(65536, '\0');
  std::size_t used = 0;
  bool ok = true;
  while (ok) {
    if (used == out.size()) {
      if (out.size() >= kMaxProcFile) {
        ok = false;
        break;
      }
      out.resize(std::min(out.size() * 2, kMaxProcFile));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno != EINTR) ok = false;
      continue;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

// Inodes of the process's sockets, sorted.
std::vector<std::uint64_t> SocketInodes(const char* fd_dir) {
  std::vector<std::uint64_t> inodes;
  DIR* dir = ::opendir(fd_dir);
  if (dir == nullptr) return inodes;
  const int dir_fd = ::dirfd(dir);
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    constexpr std::string_view kSocket = "socket:[";
    if (!t.starts_with(kSocket) || !t.ends_with(']')) continue;
    t.remove_prefix(kSocket.size());
    t.remove_suffix(1);
    std::uint64_t inode = 0;
    if (ParseNumber(t, inode)) inodes.push_back(inode);
  }
  ::closedir(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

// Seconds since boot on the clock /proc's start times count on.
double BootSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

// Every monitor's JSON answer copies its figures under this one lock, and
// each reading stores them under it, so an answer never mixes two readings.
std::mutex& ReadingsLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

namespace detail {

MonitorSampler::MonitorSampler(std::string proc_root)
    : root_(std::move(proc_root)),
      ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {}

std::string MonitorSampler::Path(std::string_view name) const {
  std::string path = root_;
  path += '/';
  path += name;
  return path;
}

MonitorReadings MonitorSampler::Copy() const {
  std::lock_guard<std::mutex> hold(ReadingsLock());
  MonitorReadings r;
  r.pid_cpu = pid_cpu_.load(std::memory_order_relaxed);
  r.pid_ram = pid_ram_.load(std::memory_order_relaxed);
  r.pid_conns = pid_conns_.load(std::memory_order_relaxed);
  r.os_cpu = os_cpu_.load(std::memory_order_relaxed);
  r.os_ram = os_ram_.load(std::memory_order_relaxed);
  r.os_total_ram = os_total_ram_.load(std::memory_order_relaxed);
  r.os_load_avg = os_load_avg_.load(std::memory_order_relaxed);
  r.os_conns = os_conns_.load(std::memory_order_relaxed);
  return r;
}

void MonitorSampler::TakeReading() {
  // The process's CPU share since the previous reading (since its start for
  // the first one), in percent of one CPU, divided by 10.
  double pid_cpu = 0;
  const double now = BootSeconds();
  if (std::optional<std::string> text = ReadFile(Path("self/stat").c_str())) {
    if (std::optional<PidTimes> t = ParsePidStat(*text)) {
      if (!pid_before_) {
        pid_before_ = PidSample{0, static_cast<double>(t->start_ticks) / ticks_per_second_};
      }
      const double cpu_seconds =
          static_cast<double>(t->cpu_ticks - std::min(t->cpu_ticks, pid_before_->cpu_ticks)) /
          ticks_per_second_;
      const double wall = now - pid_before_->at;
      if (wall > 0) pid_cpu = cpu_seconds / wall * 100.0 / 10.0;
      pid_before_ = PidSample{t->cpu_ticks, now};
    }
  }

  // The machine's busy share since the previous reading (since boot for the
  // first one).
  std::optional<double> os_cpu;
  if (std::optional<std::string> text = ReadFile(Path("stat").c_str())) {
    if (std::optional<CpuTimes> t = ParseProcStat(*text)) {
      os_cpu = CpuPercent(CpuTimes{os_total_before_, os_idle_before_}, *t);
      os_total_before_ = t->total;
      os_idle_before_ = t->idle;
    }
  }

  std::optional<std::uint64_t> pid_ram;
  if (std::optional<std::string> text = ReadFile(Path("self/statm").c_str())) {
    if (std::optional<std::uint64_t> pages = ParseStatmResident(*text)) {
      pid_ram = *pages * page_size_;
    }
  }

  std::optional<MemoryFigures> memory;
  if (std::optional<std::string> text = ReadFile(Path("meminfo").c_str())) {
    memory = ParseMeminfo(*text);
  }

  std::optional<double> load;
  if (std::optional<std::string> text = ReadFile(Path("loadavg").c_str())) {
    load = ParseLoadavg(*text);
  }

  // Every TCP socket the machine (its network namespace) lists, and those
  // among them that are open in this process.
  TcpCounts tcp;
  const std::vector<std::uint64_t> inodes = SocketInodes(Path("self/fd").c_str());
  for (const char* name : {"net/tcp", "net/tcp6"}) {
    if (std::optional<std::string> text = ReadFile(Path(name).c_str())) {
      if (std::optional<TcpCounts> c = CountTcp(*text, inodes)) {
        tcp.all += c->all;
        tcp.owned += c->owned;
      }
    }
  }

  std::lock_guard<std::mutex> hold(ReadingsLock());
  pid_cpu_.store(Finite(pid_cpu), std::memory_order_relaxed);
  if (os_cpu) os_cpu_.store(Finite(*os_cpu), std::memory_order_relaxed);
  if (pid_ram) pid_ram_.store(*pid_ram, std::memory_order_relaxed);
  if (memory) {
    os_ram_.store(memory->used, std::memory_order_relaxed);
    os_total_ram_.store(memory->total, std::memory_order_relaxed);
  }
  if (load) os_load_avg_.store(*load, std::memory_order_relaxed);
  pid_conns_.store(tcp.owned, std::memory_order_relaxed);
  os_conns_.store(tcp.all, std::memory_order_relaxed);
}

}  // namespace detail

// A monitor: its page, its readings and the task that takes them.
class MonitorState {
 public:
  explicit MonitorState(const MonitorOptions& options)
      : page_(std::make_shared<const std::string>(detail::MonitorPage(options))),
        policy_(detail::MonitorPolicy(options, *page_)),
        extra_json_(options.extra_json) {
    sampler_.TakeReading();
    const auto refresh = std::max(options.refresh, std::chrono::milliseconds(1));
    task_ = std::jthread([this, refresh](std::stop_token stop) { Run(stop, refresh); });
  }

  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  const std::shared_ptr<const std::string>& page() const { return page_; }
  const std::string& policy() const { return policy_; }
  MonitorReadings Copy() const { return sampler_.Copy(); }

  // The JSON answer: the readings, then the extra members.
  std::string Json() const {
    std::string json = detail::MonitorJson(Copy());
    if (!extra_json_) return json;
    json.pop_back();  // the object's closing brace
    for (const auto& [name, value] : extra_json_()) {
      json += ',';
      json += boost::json::serialize(boost::json::string(name));
      json += ':';
      json += value;
    }
    json += '}';
    return json;
  }

 private:
  void Run(std::stop_token stop, std::chrono::milliseconds refresh) {
    ::pthread_setname_np(::pthread_self(), "monitor");
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> hold(m);
    // Wakes only when the time is up or the monitor goes away.
    while (!wake.wait_for(hold, stop, refresh, [] { return false; })) {
      if (stop.stop_requested()) break;
      sampler_.TakeReading();
    }
  }

  const std::shared_ptr<const std::string> page_;
  const std::string policy_;
  const std::function<std::vector<std::pair<std::string, std::string>>()> extra_json_;
  detail::MonitorSampler sampler_;
  // Last, so it stops (and is joined) before anything it uses goes away.
  std::jthread task_;
};

namespace {

asio::awaitable<Error> ServeMonitor(const MonitorState* state, Ctx& ctx) {
  if (ctx.Method() != "GET") {
    ctx.SetHeader("Allow", "GET");
    co_return Error::Status(405, "Method Not Allowed");
  }
  ctx.Status(200);
  if (ctx.Header("Accept") == "application/json") {
    ctx.SetHeader("Content-Type", "application/json");
    ctx.SetBody(state->Json());
  } else {
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
    // In place of the site's own policy: the page needs the hosts it loads
    // from and its inline code.
    ctx.SetHeader("Content-Security-Policy", state->policy());
    ctx.SetSharedBody(state->page());
  }
  co_return Error();
}

}  // namespace

Handler Monitor(MonitorOptions options) {
  auto state = std::make_shared<MonitorState>(options);
  return [state](Ctx& ctx) { return ServeMonitor(state.get(), ctx); };
}

}  // namespace platform::http
