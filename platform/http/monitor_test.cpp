/*
 * Exercises the monitor from its pure pieces outward: the JSON writer, the /proc parsers, the TCP
 * line counter and the HTML page get literal input, then the sampler runs on a temporary /proc
 * tree and on the real one. Several parsers are also given the live files of the running system,
 * so the tests need Linux. The sampler test is one long sequence in which each reading builds on
 * the values and counters left by the one before, so its steps can't be reordered. The last test
 * starts and drops the whole handler to exercise its background task.
 */
#include "platform/http/monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::http::detail {
namespace {

// Copies the stream to its end instead of asking for the size, because /proc files report a size
// of 0. A file that can't be opened gives an empty string.
std::string ReadProc(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MonitorJson, MembersInTheirOrder) {
  // The fractions are exact in binary, so the expected text needs no rounding. The memory figures
  // are above 32 bits (1 << 33 is 8589934592), so a narrowed integer would show.
  MonitorReadings r;
  r.pid_cpu = 0.5;
  r.pid_ram = 12345678;
  r.pid_conns = 3;
  r.os_cpu = 12.5;
  r.os_ram = 1ULL << 33;
  r.os_total_ram = 1ULL << 34;
  r.os_load_avg = 0.25;
  r.os_conns = 42;
  EXPECT_EQ(MonitorJson(r),
            "{\"pid\":{\"cpu\":5E-1,\"ram\":12345678,\"conns\":3},"
            "\"os\":{\"cpu\":1.25E1,\"ram\":8589934592,\"total_ram\":17179869184,"
            "\"load_avg\":2.5E-1,\"conns\":42}}");
  // Unsigned figures beyond the signed range stay unsigned.
  r = MonitorReadings{};
  r.os_total_ram = UINT64_MAX;
  EXPECT_NE(MonitorJson(r).find("\"total_ram\":18446744073709551615"), std::string::npos);
}

TEST(ParseProcStat, TotalAndIdleOfTheCpuLine) {
  // The last two columns, guest time, are left out of the total because the kernel already counts
  // them in the user columns: the sum is 122, not 129. Idle is the idle column plus iowait, 100 +
  // 5. The cpu0 line must add nothing.
  auto t = ParseProcStat("cpu  10 2 3 100 5 1 1 0 7 0\ncpu0 5 1 1 50 2 0 0 0 0 0\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 10u + 2 + 3 + 100 + 5 + 1 + 1 + 0);
  EXPECT_EQ(t->idle, 105u);
  EXPECT_TRUE(ParseProcStat("cpu 1 2 3 4\n"));  // four fields on old kernels
  // A single CPU's line must not pass for the machine's.
  EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4 5 6 7 8\n"));
  EXPECT_FALSE(ParseProcStat("cpu 1 2 x 4 5\n"));
  EXPECT_FALSE(ParseProcStat("cpu 1 2\n"));
  EXPECT_FALSE(ParseProcStat(""));
  EXPECT_TRUE(ParseProcStat(ReadProc("/proc/stat")));
}

TEST(CpuPercent, BusyShareBetweenReadings) {
  // Each pair is total and idle. The total grew by 100 and idle by 75, so 25 of 100 ticks were
  // busy.
  EXPECT_DOUBLE_EQ(*CpuPercent({100, 50}, {200, 125}), 25.0);
  EXPECT_DOUBLE_EQ(*CpuPercent({0, 0}, {200, 0}), 100.0);
  // Without a positive difference there is nothing to divide by, so no value comes back and the
  // caller has to decide what to show.
  EXPECT_FALSE(CpuPercent({100, 50}, {100, 50}));  // no tick passed
  EXPECT_FALSE(CpuPercent({100, 50}, {90, 50}));   // counters went back
}

TEST(ParseMeminfo, InUseIsTotalLessAvailable) {
  auto m = ParseMeminfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:    6000000 kB\nBuffers:          100000 kB\nCached:          2000000 kB\n");
  ASSERT_TRUE(m);
  // The kernel's kB is 1024 bytes. In use is 16000000 - 6000000 kB; with MemAvailable present, the
  // free, buffer and cache lines don't enter into it, or the result would be 12900000 kB.
  EXPECT_EQ(m->total, 16000000ULL * 1024);
  EXPECT_EQ(m->used, 10000000ULL * 1024);
  // Without MemAvailable: free, buffers and page cache count as unused.
  m = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(m);
  // 1000 - (100 + 50 + 250) = 600 kB.
  EXPECT_EQ(m->used, 600ULL * 1024);
  // Both a total and some figure for unused memory are required; either one alone gives no result.
  EXPECT_FALSE(ParseMeminfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(ParseMeminfo("MemTotal: 1000 kB\n"));
  EXPECT_FALSE(ParseMeminfo(""));
  m = ParseMeminfo(ReadProc("/proc/meminfo"));
  ASSERT_TRUE(m);
  EXPECT_GT(m->total, m->used);
  EXPECT_GT(m->used, 0u);
}

TEST(ParseLoadavg, FirstField) {
  EXPECT_DOUBLE_EQ(*ParseLoadavg("0.52 0.58 0.59 1/467 12345\n"), 0.52);
  EXPECT_FALSE(ParseLoadavg(""));
  EXPECT_FALSE(ParseLoadavg("x 1 2"));
  // Reads as a number, but a load can't be negative.
  EXPECT_FALSE(ParseLoadavg("-1 1 2"));
  EXPECT_TRUE(ParseLoadavg(ReadProc("/proc/loadavg")));
}

TEST(ParsePidStat, CpuTicksAndStartAfterTheCommandName) {
  // A command name with blanks and parentheses of its own.
  auto t = ParsePidStat(
      "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 17 4 0 0 20 0 1 0 9876 1000000 250 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  ASSERT_TRUE(t);
  // Fields are counted from the last closing parenthesis; cutting at the first would shift them by
  // one. The ticks are user plus system time, 17 + 4, and the start time is the line's 22nd field.
  EXPECT_EQ(t->cpu_ticks, 21u);
  EXPECT_EQ(t->start_ticks, 9876u);
  EXPECT_FALSE(ParsePidStat("42 (x) S 1 2 3"));
  EXPECT_FALSE(ParsePidStat("no parenthesis"));
  EXPECT_TRUE(ParsePidStat(ReadProc("/proc/self/stat")));
}

TEST(ParseStatmResident, SecondField) {
  // The figure is in pages, not bytes; the sampler test below multiplies it by the page size.
  EXPECT_EQ(ParseStatmResident("5000 1234 300 10 0 900 0\n"), 1234u);
  EXPECT_FALSE(ParseStatmResident("5000"));
  EXPECT_GT(*ParseStatmResident(ReadProc("/proc/self/statm")), 0u);
}

TEST(CountTcp, AllLinesAndOwnedInodes) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:C350 0100007F:1F90 06 00000000:00000000 03:00000A5F 00000000     0        "
      "0 0 3 0000000000000000\n";
  // Three sockets are listed and only inode 1111 is in the set. The third line has inode 0, as a
  // socket in TIME_WAIT belongs to no process, and 3333 is on no line, so it adds nothing.
  auto c = CountTcp(text, {1111, 3333});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->all, 3);
  EXPECT_EQ(c->owned, 1);
  // Text without the header line is a failed read, which differs from the header alone: that is a
  // good read of zero connections.
  EXPECT_FALSE(CountTcp("", {}));
  EXPECT_FALSE(CountTcp("garbage\n", {}));
  c = CountTcp(text.substr(0, text.find('\n') + 1), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->all, 0);
}

TEST(MonitorPage, LoadsTheLibraryWithItsHashAndPollsItself) {
  MonitorOptions options;
  // Markup in the title shows whether it is escaped before it goes into the page.
  options.title = "A <b>&</b> title";
  const std::string page = MonitorPage(options);
  EXPECT_NE(page.find("<title>A &lt;b&gt;&amp;&lt;/b&gt; title</title>"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/"
                      "Chart.min.js\" integrity=\"" +
                      options.chart_js_integrity + "\" crossorigin=\"anonymous\"></script>"),
            std::string::npos);
  EXPECT_TRUE(options.chart_js_integrity.starts_with("sha384-"));
  EXPECT_NE(page.find("href=\"https://fonts.googleapis.com/css?family=Roboto:400,900&amp;"),
            std::string::npos);
  EXPECT_NE(page.find("var PAUSE_MS = 2800;"), std::string::npos);
  EXPECT_NE(page.find("var MAX_POINTS = 50;"), std::string::npos);
  EXPECT_NE(page.find("\"Accept\": \"application/json\""), std::string::npos);
  EXPECT_NE(page.find("credentials: \"same-origin\""), std::string::npos);
  // A placeholder still in the page would mean that the template gained a name its filling doesn't
  // know.
  for (const char* name :
       {"%TITLE%", "%FONT_URL%", "%CHART_URL%", "%CHART_INTEGRITY%", "%PAUSE_MS%", "%BACK%"}) {
    EXPECT_EQ(page.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(page.find("class=\"back\""), std::string::npos);  // no address, no link
  // The pause is 200 ms shorter than the refresh here: 1000 - 200 = 800.
  options.refresh = std::chrono::milliseconds(1000);
  EXPECT_NE(MonitorPage(options).find("var PAUSE_MS = 800;"), std::string::npos);
}

TEST(MonitorPage, LinksBackWhenGivenAnAddress) {
  MonitorOptions options;
  options.back_url = "/admin?a=1&b=2";
  options.back_text = "Администрирование <x>";
  options.back_lang = "ru";
  // The expected text runs from the main tag to the header tag, so it pins the link's place as
  // well as the escaping of the address and the text.
  EXPECT_NE(MonitorPage(options).find(
                "<main>\n<p class=\"back\"><a href=\"/admin?a=1&amp;b=2\" lang=\"ru\"><span "
                "aria-hidden=\"true\">← </span>Администрирование &lt;x&gt;</a></p>\n<header>"),
            std::string::npos);
}

// A /proc tree of its own, so the test decides what each reading finds.
class FakeProc {
 public:
  FakeProc() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Opening a file for writing doesn't create its directory, so both must exist before Write is
    // called.
    std::filesystem::create_directories(root_ / "self");
    std::filesystem::create_directories(root_ / "net");
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }
  void Write(const std::string& name, const std::string& text) {
    // Opening truncates, so a second Write replaces the old reading. The temporary stream closes
    // at the end of the statement, which puts the text in place before the sampler reads it.
    std::ofstream(root_ / name) << text;
  }
  void Remove(const std::string& name) { std::filesystem::remove(root_ / name); }

 private:
  std::filesystem::path root_;
};

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
// Only the inode differs between lines, which is enough for counting.
std::string TcpLine(int inode) {
  return "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
         "      0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(MonitorSampler, ReadsEachFigureAndKeepsOrZeroesWhatFails) {
  FakeProc proc;
  proc.Write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  proc.Write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
  proc.Write("loadavg", "1.50 1.00 0.50 2/100 42\n");
  proc.Write("self/statm", "1000 250 10 1 0 100 0\n");
  proc.Write("self/stat", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 0 1000 250 0 0\n");
  proc.Write("net/tcp", std::string(kTcpHeader) + TcpLine(1) + TcpLine(2));
  proc.Write("net/tcp6", std::string(kTcpHeader) + TcpLine(3));

  MonitorSampler sampler(proc.root());
  EXPECT_EQ(sampler.Copy().os_total_ram, 0u);  // nothing read yet
  sampler.TakeReading();
  MonitorReadings r = sampler.Copy();
  EXPECT_DOUBLE_EQ(r.os_cpu, 20.0);  // since boot: 200 busy of 1000 ticks
  EXPECT_EQ(r.os_total_ram, 1000u * 1024);
  EXPECT_EQ(r.os_ram, 600u * 1024);
  EXPECT_DOUBLE_EQ(r.os_load_avg, 1.5);
  EXPECT_EQ(r.pid_ram, 250u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GE(r.pid_cpu, 0.0);
  // Two lines of tcp and one of tcp6 are added together.
  EXPECT_EQ(r.os_conns, 3);
  EXPECT_EQ(r.pid_conns, 0);  // no descriptor of the fake process is a socket

  // The machine's share is taken between two readings.
  proc.Write("stat", "cpu  100 0 200 900 100 0 0 0 0 0\n");  // +100 busy, +200 idle
  sampler.TakeReading();
  // The total went from 1000 to 1300 ticks and idle with iowait from 800 to 1000, so 100 of 300
  // were busy. Measured since boot it would be 300 of 1300.
  EXPECT_NEAR(sampler.Copy().os_cpu, 100.0 / 3, 1e-9);

  // Nothing readable: memory, load and machine CPU keep their values; the
  // process's CPU share and the connection counts read 0.
  for (const char* name :
       {"stat", "meminfo", "loadavg", "self/statm", "self/stat", "net/tcp", "net/tcp6"}) {
    proc.Remove(name);
  }
  sampler.TakeReading();
  r = sampler.Copy();
  EXPECT_NEAR(r.os_cpu, 100.0 / 3, 1e-9);
  EXPECT_EQ(r.os_total_ram, 1000u * 1024);
  EXPECT_EQ(r.os_ram, 600u * 1024);
  EXPECT_DOUBLE_EQ(r.os_load_avg, 1.5);
  EXPECT_EQ(r.pid_ram, 250u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(r.pid_cpu, 0.0);
  EXPECT_EQ(r.os_conns, 0);
  EXPECT_EQ(r.pid_conns, 0);

  // Unreadable text counts as a failed reading too.
  proc.Write("meminfo", "garbage\n");
  proc.Write("stat", "cpu  100 0 200 900 100 0 0 0 0 0\n");  // no tick since: kept
  sampler.TakeReading();
  r = sampler.Copy();
  EXPECT_EQ(r.os_total_ram, 1000u * 1024);
  // Shows that the failed reading in between left the earlier counters alone: starting afresh
  // would give 300 of 1300, about 23.1.
  EXPECT_NEAR(r.os_cpu, 100.0 / 3, 1e-9);
}

TEST(MonitorSampler, TheRealProcessAndMachine) {
  MonitorSampler sampler;
  sampler.TakeReading();
  const MonitorReadings r = sampler.Copy();
  // Real figures can't be known beforehand, so only relations between them are checked: a process
  // uses less than its machine, and its connections are among the machine's.
  EXPECT_GT(r.pid_ram, 0u);
  EXPECT_GT(r.os_total_ram, r.os_ram);
  EXPECT_GT(r.os_ram, r.pid_ram);
  EXPECT_GE(r.os_cpu, 0.0);
  EXPECT_LE(r.os_cpu, 100.0);
  EXPECT_GE(r.pid_cpu, 0.0);
  EXPECT_GE(r.os_conns, r.pid_conns);
}

TEST(Monitor, MadeAndDroppedStopsItsTask) {
  MonitorOptions options;
  // With a refresh of 10 ms and a life of 25 ms, the task has time to be at work when the handler
  // is dropped. A task that didn't stop would hang the loop here.
  options.refresh = std::chrono::milliseconds(10);
  for (int i = 0; i < 3; ++i) {
    Handler h = Monitor(options);
    EXPECT_TRUE(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }  // each handler's task is joined as it goes
}

}  // namespace
}  // namespace platform::http::detail
