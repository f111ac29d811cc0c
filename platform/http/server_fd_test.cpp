// The server when descriptors run short: idle connections make room for new
// ones, a connection with no room is answered 503 rather than left waiting,
// and when the process has no descriptor left at all, a spare one lets the
// acceptor take the waiting connection and answer it; the connections it
// holds are served meanwhile, and new ones are served once descriptors come
// back.
//
// These tests and the server code they run are built without UBSan's vptr
// check (see CMakeLists.txt): the check probes memory through pipe(), which
// fails when no descriptor is free, so under it the check itself, not the
// server, would end the process (with the check on, the first request below
// ends in "member call on address ... which does not point to an object of
// type 'Ctx'").

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kRequest = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";

int Connect(int fd, unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

bool Readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1;
}

// Reads the answer's first bytes (the whole of so small an answer), within
// 5 s.
std::string Answer(int fd) {
  if (!Readable(fd, 5000)) return "no answer";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "closed";
}

// Sends one request and reads its answer.
std::string Ask(int fd) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size()))
    return "send failed";
  return Answer(fd);
}

bool Served(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok");
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The connection's first bytes, or "closed", or "no answer" within `wait_ms`.
std::string AnswerWithin(int fd, int wait_ms) {
  if (!Readable(fd, wait_ms)) return "no answer";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "closed";
}

bool Busy(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
         answer.find("Connection: close\r\n") != std::string::npos &&
         answer.ends_with("\r\n\r\nService Unavailable");
}

Settings OneLoop() {
  Settings settings;
  settings.threads = 1;
  return settings;
}

void ServeOk(Server& server) {
  server.Get("/ok", [](Ctx& ctx) -> boost::asio::awaitable<Error> {
    ctx.SetBody("ok");
    co_return Error();
  });
}

unsigned short WaitForPort(Server& server) {
  for (int i = 0; i < 500 && server.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server.Port();
}

// The open descriptors below `below` that name `path`, and those free below
// it: read without taking a descriptor, as the process may have none left.
std::size_t DescriptorsOn(std::string_view path, int below) {
  std::size_t n = 0;
  for (int fd = 0; fd < below; ++fd) {
    char link[64];
    char target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, target, sizeof target);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == path) ++n;
  }
  return n;
}

std::size_t FreeDescriptors(int below) {
  std::size_t n = 0;
  for (int fd = 0; fd < below; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++n;
  return n;
}

TEST(ServerDescriptors, OutOfDescriptorsTheWaitingAreAnsweredAndServedWhenTheyComeBack) {
  Server server(OneLoop());
  ServeOk(server);
  std::thread running([&] { server.Listen("127.0.0.1:"); });
  const unsigned short port = WaitForPort(server);
  ASSERT_NE(port, 0);

  // A connection taken in before, its first request begun but sent in full
  // only once every descriptor is taken: the whole request path runs for
  // the first time then. (Begun: a connection that has sent nothing is
  // idle, the first to go when descriptors run short.)
  int before = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(Connect(before, port), 0);
  ASSERT_EQ(::send(before, kRequest.data(), 4, MSG_NOSIGNAL), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The later clients' sockets are made while descriptors are free.
  std::vector<int> later(3);
  for (int& fd : later) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> afterwards(3);
  for (int& fd : afterwards) fd = ::socket(AF_INET, SOCK_STREAM, 0);

  // Every descriptor taken: a low limit, filled up.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = OpenDescriptors() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  const int full = errno;

  // The kernel completes the later clients' connections; the server takes
  // each with its spare descriptor and answers it 503 (none is idle to make
  // room), one after the other. The connection it holds is served meanwhile.
  for (int fd : later) {
    EXPECT_EQ(Connect(fd, port), 0);
    EXPECT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kRequest.size()));
  }
  const std::string rest(kRequest.substr(4));
  EXPECT_EQ(::send(before, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  const std::string held = Answer(before);
  std::vector<std::string> while_full;
  for (int fd : later) while_full.push_back(AnswerWithin(fd, 5000));

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(full, EMFILE);
  EXPECT_TRUE(Served(held)) << held;
  for (const std::string& answer : while_full) {
    EXPECT_TRUE(Busy(answer) || Served(answer)) << answer;
  }
  // With descriptors back, new clients are served.
  for (int fd : afterwards) {
    EXPECT_EQ(Connect(fd, port), 0);
    std::string answer = Ask(fd);
    EXPECT_TRUE(Served(answer)) << answer;
    ::close(fd);
  }
  for (int fd : later) ::close(fd);
  ::close(before);
  server.Stop();
  running.join();
}

// Out of descriptors, the acceptor's accept fails whether or not a
// connection waits. Here it fails with nobody behind it: the spare is let
// go for a connection that comes only once descriptors are back, and that
// one is served, not answered 503 as if none were free.
TEST(ServerDescriptors, TheSpareLetGoWithNobodyWaitingLeavesTheNextClientServed) {
  constexpr int kAny = 1 << 16;
  const std::size_t spares_before = DescriptorsOn("/dev/null", kAny);
  Server server(OneLoop());
  ServeOk(server);
  std::thread running([&] { server.Listen("127.0.0.1:"); });
  const unsigned short port = WaitForPort(server);
  ASSERT_NE(port, 0);
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  int next = ::socket(AF_INET, SOCK_STREAM, 0);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = OpenDescriptors() + 8;
  const int limit = static_cast<int>(low.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Not /dev/null, which the spare names.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/zero", O_RDONLY)) >= 0;) fillers.push_back(fd);

  // A client while none is free: taken with the spare and answered 503.
  // Once it has gone, the server takes its spare again, and its next accept
  // fails for want of a descriptor with nobody waiting: the spare goes
  // again, and stays gone (a pause between the tries lasts 10 ms).
  EXPECT_EQ(Connect(refused, port), 0);
  const std::string first = Ask(refused);
  ::shutdown(refused, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto since = std::chrono::steady_clock::time_point::max();
  bool let_go = false;
  while (!let_go && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (DescriptorsOn("/dev/null", limit) == spares_before && FreeDescriptors(limit) == 1) {
      since = std::min(since, now);
      let_go = now - since >= std::chrono::milliseconds(50);
    } else {
      since = std::chrono::steady_clock::time_point::max();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(Busy(first)) << first;
  EXPECT_TRUE(let_go);
  EXPECT_EQ(Connect(next, port), 0);
  const std::string answer = Ask(next);
  EXPECT_TRUE(Served(answer)) << answer;
  ::close(next);
  ::close(refused);
  server.Stop();
  running.join();
}

}  // namespace
}  // namespace platform::http
