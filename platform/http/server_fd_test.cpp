// The server when the process has no descriptor left: the acceptor cannot
// take new connections, waits and tries again, the connections it holds are
// served meanwhile, and the waiting clients are served once descriptors come
// back.
//
// This test and the server code it runs are built without UBSan's vptr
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

#include <chrono>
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

TEST(ServerDescriptors, OutOfDescriptorsTheServerWaitsAndServesWhenTheyComeBack) {
  Settings settings;
  settings.threads = 1;
  Server server(std::move(settings));
  server.Get("/ok", [](Ctx& ctx) -> boost::asio::awaitable<Error> {
    ctx.SetBody("ok");
    co_return Error();
  });
  std::thread running([&] { server.Listen("127.0.0.1:"); });
  for (int i = 0; i < 500 && server.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const unsigned short port = server.Port();
  ASSERT_NE(port, 0);

  // A connection taken in before, its first request sent only once every
  // descriptor is taken: the whole request path runs for the first time
  // then.
  int before = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(Connect(before, port), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The later clients' sockets are made while descriptors are free.
  std::vector<int> later(6);
  for (int& fd : later) fd = ::socket(AF_INET, SOCK_STREAM, 0);

  // Every descriptor taken: a low limit, filled up.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = OpenDescriptors() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  const int full = errno;

  // The kernel completes the later clients' connections; the server cannot
  // take them. The connection it holds is served meanwhile.
  for (int fd : later) {
    EXPECT_EQ(Connect(fd, port), 0);
    EXPECT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kRequest.size()));
  }
  const std::string held = Ask(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool answered_while_full = false;
  for (int fd : later) answered_while_full |= Readable(fd, 0);

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(full, EMFILE);
  EXPECT_TRUE(Served(held)) << held;
  EXPECT_FALSE(answered_while_full);
  for (int fd : later) {
    std::string answer = Answer(fd);
    EXPECT_TRUE(Served(answer)) << answer;
    ::close(fd);
  }
  ::close(before);
  server.Stop();
  running.join();
}

}  // namespace
}  // namespace platform::http
