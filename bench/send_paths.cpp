// Three ways to send one long kept answer (a header and a body of BYTES,
// default 136,973: the main page with 200 previews) over a loopback TCP
// connection, as many times as fit in SECONDS each, the ways taking turns in
// ROUNDS rounds:
//   copy      one writev of the header and the body from memory (each send
//             copies the body into the socket's buffers);
//   sendfile  the header with MSG_MORE, then sendfile from a sealed memfd
//             holding the body (what the server does for forms of 64 KiB
//             and more);
//   zerocopy  the header with MSG_MORE, then send with MSG_ZEROCOPY from
//             memory (SO_ZEROCOPY), its completions read from the socket's
//             error queue after every send.
// The sender and the reader are threads pinned to CPUs of their own; each
// way prints the sender's and the reader's CPU microseconds per answer (user
// and system, getrusage of each thread), the answers per second, and for
// zerocopy how many completions the kernel reported as copied after all
// (loopback delivers to a local socket, so the kernel copies the pages it
// would have lent). Before the rounds every way sends 64 answers that the
// reader compares byte for byte with the expected stream.
//   send_paths [SENDER_CPU [READER_CPU [SECONDS [ROUNDS [BYTES]]]]]
// Defaults: CPUs 4 and 5, 2 seconds, 3 rounds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef SO_ZEROCOPY
#define SO_ZEROCOPY 60
#endif
#ifndef MSG_ZEROCOPY
#define MSG_ZEROCOPY 0x4000000
#endif

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) Die("pin");
}

double ThreadCpuUs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// A connected pair over 127.0.0.1: {sender, reader}.
std::pair<int, int> Connect() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(listener, 1) != 0) Die("listen");
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int sender = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int reader = accept(listener, nullptr, nullptr);
  if (reader < 0) Die("accept");
  close(listener);
  int one = 1;
  setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {sender, reader};
}

enum class Way { kCopy, kSendfile, kZerocopy };
const char* Name(Way w) {
  switch (w) {
    case Way::kCopy:
      return "copy";
    case Way::kSendfile:
      return "sendfile";
    case Way::kZerocopy:
      return "zerocopy";
  }
  return "?";
}

struct Zc {
  uint32_t sent = 0;       // sends made with MSG_ZEROCOPY
  uint32_t completed = 0;  // completions read
  uint32_t copied = 0;     // of them, reported as copied
};

// Reads every completion waiting on the error queue (without blocking).
void DrainCompletions(int fd, Zc& zc) {
  for (;;) {
    char control[128];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (!((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)))
        continue;
      auto* e = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
      if (e->ee_origin != SO_EE_ORIGIN_ZEROCOPY) continue;
      uint32_t n = e->ee_data - e->ee_info + 1;
      zc.completed += n;
      if (e->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) zc.copied += n;
    }
  }
}

void SendAll(int fd, const char* p, size_t n, int flags) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("send");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

struct Answer {
  std::string header;
  std::string body;
  int memfd = -1;
};

void SendOne(Way way, int fd, const Answer& a, Zc& zc) {
  switch (way) {
    case Way::kCopy: {
      iovec iov[2] = {{const_cast<char*>(a.header.data()), a.header.size()},
                      {const_cast<char*>(a.body.data()), a.body.size()}};
      size_t left = a.header.size() + a.body.size();
      int first = 0;
      while (left > 0) {
        ssize_t w = writev(fd, iov + first, 2 - first);
        if (w < 0) Die("writev");
        left -= static_cast<size_t>(w);
        while (first < 2 && static_cast<size_t>(w) >= iov[first].iov_len) {
          w -= static_cast<ssize_t>(iov[first].iov_len);
          ++first;
        }
        if (first < 2) {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + w;
          iov[first].iov_len -= static_cast<size_t>(w);
        }
      }
      break;
    }
    case Way::kSendfile: {
      SendAll(fd, a.header.data(), a.header.size(), MSG_MORE);
      off_t off = 0;
      while (static_cast<size_t>(off) < a.body.size()) {
        ssize_t w = sendfile(fd, a.memfd, &off, a.body.size() - static_cast<size_t>(off));
        if (w < 0) Die("sendfile");
      }
      break;
    }
    case Way::kZerocopy: {
      SendAll(fd, a.header.data(), a.header.size(), MSG_MORE);
      const char* p = a.body.data();
      size_t n = a.body.size();
      while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_ZEROCOPY);
        if (w < 0) {
          if (errno == ENOBUFS) {  // too many completions unread: read them, then go on
            DrainCompletions(fd, zc);
            continue;
          }
          Die("send MSG_ZEROCOPY");
        }
        ++zc.sent;
        p += w;
        n -= static_cast<size_t>(w);
      }
      DrainCompletions(fd, zc);
      break;
    }
  }
}

// The reader: reads until the sender closes; with check, compares every byte
// with the answer's bytes repeated.
struct ReaderResult {
  double cpu_us = 0;
  uint64_t bytes = 0;
  bool same = true;
};
ReaderResult Read(int fd, int cpu, const Answer* check) {
  Pin(cpu);
  ReaderResult r;
  std::string whole;
  if (check) whole = check->header + check->body;
  std::vector<char> buf(1 << 20);
  double start = ThreadCpuUs();
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("recv");
    }
    if (n == 0) break;
    if (check) {
      for (ssize_t i = 0; i < n;) {
        size_t at = (r.bytes + static_cast<uint64_t>(i)) % whole.size();
        size_t k = std::min(static_cast<size_t>(n - i), whole.size() - at);
        if (std::memcmp(buf.data() + i, whole.data() + at, k) != 0) r.same = false;
        i += static_cast<ssize_t>(k);
      }
    }
    r.bytes += static_cast<uint64_t>(n);
  }
  r.cpu_us = ThreadCpuUs() - start;
  return r;
}

struct Run {
  double sender_us;  // per answer
  double reader_us;  // per answer
  double rate;       // answers per second
  Zc zc;
  bool same;
  uint64_t answers;
};

// One way for a time (or for a count of answers when count > 0).
Run Measure(Way way, const Answer& a, int sender_cpu, int reader_cpu, double seconds,
            uint64_t count, bool check) {
  auto [s, r] = Connect();
  if (way == Way::kZerocopy) {
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one) != 0) Die("SO_ZEROCOPY");
  }
  ReaderResult rr;
  std::thread reader([&] { rr = Read(r, reader_cpu, check ? &a : nullptr); });
  Run run{};
  std::thread sender([&] {
    Pin(sender_cpu);
    Zc zc;
    double cpu0 = ThreadCpuUs();
    auto t0 = std::chrono::steady_clock::now();
    auto until = t0 + std::chrono::duration<double>(seconds);
    uint64_t n = 0;
    for (;;) {
      SendOne(way, s, a, zc);
      ++n;
      if (count ? n >= count : (n % 64 == 0 && std::chrono::steady_clock::now() >= until)) break;
    }
    // Every lent page back before the socket goes.
    while (way == Way::kZerocopy && zc.completed < zc.sent) {
      pollfd p{s, 0, 0};
      poll(&p, 1, 1000);
      DrainCompletions(s, zc);
    }
    double cpu = ThreadCpuUs() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    shutdown(s, SHUT_WR);
    run.sender_us = cpu / static_cast<double>(n);
    run.rate = static_cast<double>(n) / wall;
    run.zc = zc;
    run.answers = n;
  });
  sender.join();
  reader.join();
  close(s);
  close(r);
  run.reader_us = rr.cpu_us / static_cast<double>(run.answers);
  run.same = rr.same && rr.bytes == run.answers * (a.header.size() + a.body.size());
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int sender_cpu = argc > 1 ? std::atoi(argv[1]) : 4;
  int reader_cpu = argc > 2 ? std::atoi(argv[2]) : 5;
  double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  size_t bytes = argc > 5 ? static_cast<size_t>(std::atol(argv[5])) : 136973;

  Answer a;
  a.body.resize(bytes);
  uint64_t x = 88172645463325252ull;  // any bytes; a page's would do as well
  for (char& c : a.body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  a.header = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
             std::to_string(bytes) +
             "\r\nCache-Control: no-cache\r\nETag: \"0123456789abcdef0123\"\r\n"
             "Vary: Accept-Encoding\r\n\r\n";
  a.memfd = memfd_create("answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (a.memfd < 0) Die("memfd_create");
  for (size_t done = 0; done < a.body.size();) {
    ssize_t w = write(a.memfd, a.body.data() + done, a.body.size() - done);
    if (w < 0) Die("write memfd");
    done += static_cast<size_t>(w);
  }
  if (fcntl(a.memfd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    Die("seals");

  const Way ways[] = {Way::kCopy, Way::kSendfile, Way::kZerocopy};
  std::printf(
      "%zu-byte body, %zu-byte header, sender on CPU %d, reader on CPU %d, %.1f s a way, "
      "%d rounds\n",
      bytes, a.header.size(), sender_cpu, reader_cpu, seconds, rounds);
  for (Way w : ways) {
    Run r = Measure(w, a, sender_cpu, reader_cpu, 0, 64, true);
    std::printf("  bytes checked, %-9s %s\n", Name(w), r.same ? "equal" : "DIFFER");
    if (!r.same) return 1;
  }
  std::vector<double> sender[3], reader[3], rate[3];
  Zc zc_total;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      Run r = Measure(ways[i], a, sender_cpu, reader_cpu, seconds, 0, false);
      sender[i].push_back(r.sender_us);
      reader[i].push_back(r.reader_us);
      rate[i].push_back(r.rate);
      std::printf("  round %d %-9s sender %6.1f us  reader %6.1f us  %8.0f answers/s\n", round + 1,
                  Name(ways[i]), r.sender_us, r.reader_us, r.rate);
      if (ways[i] == Way::kZerocopy) {
        zc_total.sent += r.zc.sent;
        zc_total.completed += r.zc.completed;
        zc_total.copied += r.zc.copied;
      }
    }
  }
  std::printf("medians (CPU microseconds per answer):\n");
  for (int i = 0; i < 3; ++i)
    std::printf("  %-9s sender %6.1f  reader %6.1f  both %6.1f  %8.0f answers/s\n", Name(ways[i]),
                Median(sender[i]), Median(reader[i]), Median(sender[i]) + Median(reader[i]),
                Median(rate[i]));
  std::printf("zerocopy sends %u, completions %u, of them copied by the kernel %u\n", zc_total.sent,
              zc_total.completed, zc_total.copied);
  return 0;
}
