#pragma once

// The HTTP server: its time limits, its routes and middleware, and its
// start and drain.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http {

// The time limits of a connection, as nginx sets them by default.
// A request's header must arrive within this time.
inline constexpr std::chrono::milliseconds kHeaderTimeLimit{60'000};
// A request's body may not stall (no byte arriving) for longer than this.
inline constexpr std::chrono::milliseconds kBodyStallLimit{60'000};
// Once a body has been arriving for this long, it must have averaged at
// least kBodyMinRate bytes a second since its header ended, or it is
// answered 408: a client trickling a byte now and then cannot hold its
// connection and its share of the body budget for hours.
inline constexpr std::chrono::milliseconds kBodyRateGrace{10'000};
inline constexpr std::size_t kBodyMinRate = 2048;
// A kept-alive connection idle this long between requests is closed.
inline constexpr std::chrono::milliseconds kIdleLimit{75'000};
// A response that cannot be written on for this long ends the connection.
inline constexpr std::chrono::milliseconds kWriteStallLimit{60'000};

// The most memory all buffered request bodies may take at once. A body is
// charged as its bytes arrive (its storage grows by doubling up to its
// declared length, so it holds at most twice what has come), never for what
// it only declares. A request whose body would go beyond it is answered 503
// and its connection closed.
inline constexpr std::size_t kBodyBudget = std::size_t{256} << 20;

// Descriptors kept back from connections, for what else the process opens
// (database connections, files, mail): a tenth of its limit
// (RLIMIT_NOFILE at Listen), at least 32 and at most 1,024. Once the
// connections reach the rest, a new one makes room by closing the oldest
// idle connection (one waiting for a request's first byte, kept alive or
// new); with none idle, it is answered 503 and closed. Should the process
// still run out of descriptors, one kept spare is let go so that the
// waiting connection can be accepted and answered all the same.
inline constexpr std::size_t kReservedDescriptorsMin = 32;
inline constexpr std::size_t kReservedDescriptorsMax = 1024;

struct TimeLimits {
  std::chrono::milliseconds header = kHeaderTimeLimit;
  std::chrono::milliseconds body_stall = kBodyStallLimit;
  std::chrono::milliseconds idle = kIdleLimit;
  std::chrono::milliseconds write_stall = kWriteStallLimit;
  std::chrono::milliseconds body_rate_grace = kBodyRateGrace;
  std::size_t body_min_rate = kBodyMinRate;  // bytes a second; 0: none
};

struct Settings {
  std::shared_ptr<const Renderer> renderer;  // for Ctx::Render
  ErrorHandler error_handler;
  bool disable_startup_message = true;
  std::string app_name;
  std::size_t body_limit = 4 * 1024 * 1024;
  std::size_t read_buffer_size = 4096;  // request line and headers together
  std::size_t concurrency = 262144;     // connections at once
  // Connections at once from one client address (an IPv6 client is its
  // /64); a connection beyond it is answered 503 and closed. 0: no bound.
  std::size_t connections_per_address = 0;
  // Peers the bound above spares: a reverse proxy brings every client's
  // connections. IPv4 and IPv6 addresses; a text that is none is ignored.
  std::vector<std::string> unbounded_addresses;
  std::size_t body_budget = kBodyBudget;  // all buffered bodies together
  TimeLimits time_limits;
  unsigned threads = 0;  // 0: the CPUs the process may run on
  // Headers every answer carries, the server's own refusals (400, 408, 413,
  // 431, 503) included; an answer that sets a header of the same name itself
  // keeps its own (a page with a policy of its own, say).
  std::vector<std::pair<std::string, std::string>> default_headers;
};

class Server;

// Routes registered under a common prefix. A group made with a middleware
// runs that middleware for every path that starts with the prefix.
class Group {
 public:
  void Get(std::string_view pattern, Handler h);
  void Post(std::string_view pattern, Handler h);
  void All(std::string_view pattern, Handler h);
  void Add(std::string_view method, std::string_view pattern, Handler h);

 private:
  friend class Server;
  Group(Server* server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}
  Server* server_;
  std::string prefix_;
};

// The HTTP/1.1 server with its request chain. Routes and middleware are tried
// in registration order. Everything is registered before Listen.
class Server {
 public:
  explicit Server(Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // GET routes answer HEAD too.
  void Get(std::string_view pattern, Handler h);
  void Head(std::string_view pattern, Handler h);
  void Post(std::string_view pattern, Handler h);
  void Put(std::string_view pattern, Handler h);
  void Delete(std::string_view pattern, Handler h);
  void Patch(std::string_view pattern, Handler h);
  void Options(std::string_view pattern, Handler h);
  // A route for all nine methods.
  void All(std::string_view pattern, Handler h);
  // A route for one method given by name.
  void Add(std::string_view method, std::string_view pattern, Handler h);

  // A middleware step for every path starting with `prefix`, for the given
  // methods (all nine when empty).
  void Use(std::string_view prefix, Handler middleware, std::vector<std::string> methods = {});

  // A group under `prefix`; `middleware` (may be empty) runs for every path
  // starting with the prefix.
  Group MakeGroup(std::string_view prefix, Handler middleware = {});

  // Which request bodies are read. By default every one is. After
  // LimitBodies, a body is read only for a path under a prefix named by
  // TakeBodies (prefixes match as Use's do) whose `admit`, when there is
  // one, says yes for the request's header (the chain has not run yet; the
  // header and the peer's address are there, the body is not). Any other
  // request runs its chain right after its header with an empty body, and
  // its connection is closed after the answer: the rest of its body is
  // never buffered, so it is never charged to the body budget, and it is
  // never read as a request. TakeBodies implies LimitBodies.
  void LimitBodies();
  void TakeBodies(std::string_view prefix, std::function<bool(const Ctx&)> admit = {});

  // Listens on "host:port" (":port" for every IPv4 address, ":" for a port the
  // system picks) and serves until the process ends. Returns only the error
  // that stopped it.
  Error Listen(std::string_view address);

  // The port Listen has bound, once it is listening; 0 before.
  unsigned short Port() const;

  // Makes a running Listen return (with no error). For tests and tools.
  void Stop();

  const Settings& settings() const;

 private:
  friend class Group;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
