// The server: routes and middleware registered, the listening socket, the
// acceptor handing connections to the event loops, and the loops started
// and drained. One connection's life is in connection.cpp, the request
// context in ctx.cpp.

#include "platform/http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/core/cpus.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/server_core.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Entry;
using detail::ServerCore;

Error NotFound() {
  // Built once, on the first call; later calls copy it.
  static const Error kNotFound = Error::Status(404, "Not Found");
  return kNotFound;
}

namespace {

// Makes an awaited operation hand back its error code in a tuple instead of throwing, which is
// what lets Accept carry on after a failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A bad registration is a mistake in the program, so it ends the process at once and callers need
// no error path. The precision arguments are there because string views needn't end in a NUL.
[[noreturn]] void BadRegistration(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "platform::http: %.*s: \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

unsigned MethodMask(std::string_view method) {
  int i = detail::MethodIndex(method);
  // Must come before the shift: shifting by -1 is undefined.
  if (i < 0) BadRegistration("unknown method", method);
  return 1u << i;
}

// One bit for each method: nine methods give 511.
constexpr unsigned kAllMethods = (1u << detail::kMethodCount) - 1;
constexpr unsigned kGetHead = (1u << detail::kGet) | (1u << detail::kHead);

}  // namespace

// ---------------------------------------------------------- registration

namespace detail {

// Takes the budget from the member, since `s` has been moved from; this relies on `settings` being
// declared before `body_budget`.
ServerCore::ServerCore(Settings s) : settings(std::move(s)), body_budget(settings.body_budget) {
  for (int code = 100; code < 600; ++code) {
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    // Beast answers an unassigned code with a placeholder in angle brackets, which shouldn't reach
    // a status line.
    if (reason.empty() || reason.front() == '<') reason = "Unknown Status Code";
    // Indexed by the code itself, so entry 404 holds "HTTP/1.1 404 Not Found" with its line end,
    // ready to be sent.
    status_lines[code] = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  }
  for (const auto& [name, value] : settings.default_headers) {
    default_block += name + ": " + value + "\r\n";
  }
}

void ServerCore::AddRoute(unsigned mask, std::string_view pattern, Handler h) {
  auto compiled = Pattern::Compile(pattern);
  if (!compiled) BadRegistration("malformed route pattern", pattern);
  auto e = std::make_unique<Entry>();
  e->pattern = std::move(*compiled);
  e->handler = std::move(h);
  Add(mask, std::move(e));
}

// The prefix isn't compiled as a pattern, so ":" has no special meaning in it. It is normalized,
// though: "Admin/" is stored as "/admin".
void ServerCore::AddUse(unsigned mask, std::string_view prefix, Handler h) {
  auto e = std::make_unique<Entry>();
  e->use = true;
  std::string p(prefix);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  NormalizePath(p, e->prefix);
  e->handler = std::move(h);
  Add(mask, std::move(e));
}

// `entries` owns the entry, while the chain of each method in the mask holds a plain pointer to
// it. The pointers stay good as `entries` grows because each entry has its own allocation. Routes
// and middleware share the chains in the order they were registered.
void ServerCore::Add(unsigned mask, std::unique_ptr<Entry> e) {
  for (int m = 0; m < kMethodCount; ++m) {
    if (mask & (1u << m)) chain[m].push_back(e.get());
  }
  // Comes after the loop because the move leaves `e` empty.
  entries.push_back(std::move(e));
  NoteAllowed();
}

// Rebuilds the list from nothing after each registration. OPTIONS is always in it, and middleware
// alone doesn't bring a method in: a server with a single Get route lists GET, HEAD and OPTIONS,
// in table order.
void ServerCore::NoteAllowed() {
  allow_all.clear();
  for (int m = 0; m < kMethodCount; ++m) {
    bool routed = m == kOptions;
    for (const Entry* e : chain[m]) routed = routed || !e->use;
    if (!routed) continue;
    if (!allow_all.empty()) allow_all.append(", ");
    allow_all.append(kMethods[m]);
  }
}

}  // namespace detail

// Being a ServerCore itself, it can be passed straight to Accept.
struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Defined here, where Impl is complete, as destroying the unique_ptr requires.
Server::~Server() = default;

const Settings& Server::settings() const { return impl_->settings; }

void Server::Get(std::string_view pattern, Handler h) {
  // One entry serves both methods, so a HEAD request reaches the same handler as GET.
  impl_->AddRoute(kGetHead, pattern, std::move(h));
}
void Server::Head(std::string_view pattern, Handler h) {
  impl_->AddRoute(1u << detail::kHead, pattern, std::move(h));
}
void Server::Post(std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask("POST"), pattern, std::move(h));
}
void Server::Put(std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask("PUT"), pattern, std::move(h));
}
void Server::Delete(std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask("DELETE"), pattern, std::move(h));
}
void Server::Patch(std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask("PATCH"), pattern, std::move(h));
}
void Server::Options(std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask("OPTIONS"), pattern, std::move(h));
}
void Server::All(std::string_view pattern, Handler h) {
  impl_->AddRoute(kAllMethods, pattern, std::move(h));
}
void Server::Add(std::string_view method, std::string_view pattern, Handler h) {
  impl_->AddRoute(MethodMask(method), pattern, std::move(h));
}

void Server::Use(std::string_view prefix, Handler middleware, std::vector<std::string> methods) {
  unsigned mask = 0;
  for (const std::string& m : methods) mask |= MethodMask(m);
  // An empty list means all methods, not none. A misspelt name ends the program before anything is
  // added.
  if (methods.empty()) mask = kAllMethods;
  impl_->AddUse(mask, prefix, std::move(middleware));
}

// The middleware is registered at once, ahead of routes added through the group later. It goes by
// prefix, so it isn't confined to the group's own routes. The group keeps a pointer to this
// server, which must outlive it.
Group Server::MakeGroup(std::string_view prefix, Handler middleware) {
  if (middleware) impl_->AddUse(kAllMethods, prefix, std::move(middleware));
  return Group(this, std::string(prefix));
}

void Server::LimitBodies() { impl_->bodies_limited = true; }

void Server::TakeBodies(std::string_view prefix, std::function<bool(const Ctx&)> admit) {
  impl_->bodies_limited = true;
  std::string p(prefix);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  detail::BodyRule rule;
  detail::NormalizePath(p, rule.prefix);
  rule.admit = std::move(admit);
  impl_->body_rules.push_back(std::move(rule));
}

void Group::Get(std::string_view pattern, Handler h) {
  // The two texts are joined as they are, with no slash put between them: "/admin" and "/tag" make
  // "/admin/tag".
  server_->impl_->AddRoute(kGetHead, prefix_ + std::string(pattern), std::move(h));
}
void Group::Post(std::string_view pattern, Handler h) {
  server_->impl_->AddRoute(MethodMask("POST"), prefix_ + std::string(pattern), std::move(h));
}
void Group::All(std::string_view pattern, Handler h) {
  server_->impl_->AddRoute(kAllMethods, prefix_ + std::string(pattern), std::move(h));
}
void Group::Add(std::string_view method, std::string_view pattern, Handler h) {
  server_->impl_->AddRoute(MethodMask(method), prefix_ + std::string(pattern), std::move(h));
}

// ------------------------------------------------------------- listening

namespace {

// One log line, in the standard logger's form, that allocates nothing: it
// is written when memory may have run out.
void LogFailure(const char* what, const char* detail) noexcept {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // strftime returns 0 when the text doesn't fit and leaves the buffer unspecified; this turns
  // that case into an empty stamp.
  stamp[n] = '\0';
  char line[512];
  int len = std::snprintf(line, sizeof line, "%s http: %s: %s\n", stamp, what, detail);
  if (len > 0) {
    // snprintf returns the length it wanted, which may exceed the buffer, so the count is capped
    // at the 511 characters really there.
    std::fwrite(line, 1, std::min(static_cast<std::size_t>(len), sizeof line - 1), stderr);
    std::fflush(stderr);
  }
}

// Reports an exception caught at the edge of a connection or a thread.
void LogException(const char* what, std::exception_ptr e) noexcept {
  // An exception_ptr can't be looked into directly; throwing it again is how its message is
  // reached. The second catch covers types that aren't standard exceptions.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LogFailure(what, ex.what());
  } catch (...) {
    LogFailure(what, "unknown exception");
  }
}

// Ends a connection whose coroutine threw (an allocation that failed, say):
// that connection only, with one log line.
void ConnectionEnded(std::exception_ptr e) noexcept {
  // co_spawn calls this at each coroutine's end, with a null pointer when nothing was thrown.
  if (e) LogException("connection ended by an exception", e);
}

using Workers = std::vector<std::unique_ptr<asio::io_context>>;

// A descriptor held in reserve: when the process has none left, letting it
// go lets the acceptor take the waiting connection and answer it.
class SpareDescriptor {
 public:
  SpareDescriptor() { Restore(); }
  ~SpareDescriptor() { Release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  // Takes the spare again if it was let go (and a descriptor is free).
  void Restore() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  bool Held() const { return fd_ >= 0; }
  // Lets it go; false when there was none to let go.
  bool Release() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_ = -1;
};

// Asks the event loops to close up to `n` of their oldest idle connections,
// each loop its own (they are linked on its thread); the loops are taken in
// turn from `start`. Returns how many were asked for.
std::size_t ReclaimIdle(ServerCore& s, Workers& workers, std::size_t n, std::size_t& start) {
  std::size_t asked = 0;
  for (std::size_t k = 0; k < workers.size() && asked < n; ++k) {
    const std::size_t i = (start + k) % workers.size();
    const std::size_t idle = s.idle[i]->count.load(std::memory_order_relaxed);
    if (idle == 0) continue;
    const std::size_t take = std::min(idle, n - asked);
    asked += take;
    asio::post(*workers[i],
               [list = s.idle[i].get(), take] { detail::CloseOldestIdle(*list, take); });
  }
  start = (start + 1) % workers.size();
  return asked;
}

// The key of a peer's address for the per-address bound.
detail::AddressKey KeyOf(const asio::ip::address& a) {
  detail::AddressKey key{};
  if (a.is_v4()) {
    key = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  } else {
    key = a.to_v6().to_bytes();
    if (!a.to_v6().is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
  }
  return key;
}

bool ErrorIsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

asio::awaitable<void> Accept(ServerCore& s, tcp::acceptor& acceptor, Workers& workers) {
  std::size_t next = 0;
  std::size_t reclaim_from = 0;
  SpareDescriptor spare;
  // The connection about to be accepted with the spare's descriptor, and
  // whether idle connections were asked to make room for it.
  bool on_spare = false;
  bool room_made = false;
  for (;;) {
    // The spare back first (once a descriptor is free again), unless it was
    // just let go for the connection waiting now.
    if (!on_spare) spare.Restore();
    const std::size_t loop = next;
    asio::io_context& ioc = *workers[loop];
    next = (next + 1) % workers.size();
    auto [ec, sock] = co_await acceptor.async_accept(ioc, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      on_spare = false;
      if (ErrorIsOutOfDescriptors(ec)) {
        // Make room, and take the waiting connection with the spare.
        room_made = ReclaimIdle(s, workers, 16, reclaim_from) > 0;
        if (spare.Release()) {
          on_spare = true;
          continue;
        }
      }
      // Out of descriptors with the spare gone, or the like: let the system
      // catch its breath.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (s.connections.load(std::memory_order_relaxed) >= s.settings.concurrency) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Answered 503: taken with the spare, no room made and still no
    // descriptor free, or its address has its share. A lack of descriptors
    // fails an accept whether or not a connection waits, so the spare may
    // have been let go on a failure with nobody behind it, and this
    // connection may have come once descriptors were back: the spare taken
    // again tells that they are.
    if (on_spare) spare.Restore();
    bool busy = on_spare && !room_made && !spare.Held();
    on_spare = room_made = false;
    if (!busy && s.connections.load(std::memory_order_relaxed) >= s.connection_cap) {
      busy = ReclaimIdle(s, workers, 1, reclaim_from) == 0;
    }
    std::optional<detail::AddressKey> address;
    if (s.settings.connections_per_address > 0) {
      error_code peer_ec;
      const tcp::endpoint peer = sock.remote_endpoint(peer_ec);
      if (!peer_ec) {
        const detail::AddressKey key = KeyOf(peer.address());
        if (std::find(s.unbounded.begin(), s.unbounded.end(), key) == s.unbounded.end()) {
          if (s.per_address.Enter(key, s.settings.connections_per_address)) {
            address = key;
          } else {
            busy = true;
          }
        }
      }
    }
    s.connections.fetch_add(1, std::memory_order_relaxed);
    try {
      if (busy) {
        asio::co_spawn(ioc, detail::RefuseBusy(s, std::move(sock), address), ConnectionEnded);
      } else {
        asio::co_spawn(ioc, detail::Serve(s, std::move(sock), loop, address), ConnectionEnded);
      }
    } catch (...) {
      // No memory for the connection: refuse it and go on accepting.
      s.connections.fetch_sub(1, std::memory_order_relaxed);
      if (address) s.per_address.Leave(*address);
      error_code ignored;
      sock.close(ignored);
      LogException("connection refused", std::current_exception());
    }
  }
}

// The address to listen on: "host:port", the host empty for every address
// and a name looked up; the port empty or 0 for any free one.
Error ParseAddress(std::string_view address, const std::string& where, asio::io_context& ctx,
                   tcp::endpoint& endpoint) {
  // The last colon separates the port.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error(where + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Refuses signs, trailing text such as "80x", and numbers above 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
      return Error(where + ": invalid port");
  }
  error_code ec;
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    // Numeric addresses are tried first, so only names cost a lookup. The lookup is limited to
    // IPv4, which to_v4 below depends on, and its first result is used.
    ip = asio::ip::make_address_v4(host, ec);
    if (ec) {
      tcp::resolver resolver(ctx);
      auto results = resolver.resolve(tcp::v4(), host, "", ec);
      if (ec || results.empty()) return Error(where + ": lookup " + host + ": " + ec.message());
      ip = results.begin()->endpoint().address().to_v4();
    }
  }
  endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
  return {};
}

Error OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                   const std::string& where) {
  error_code ec;
  if (acceptor.open(tcp::v4(), ec); ec) return Error(where + ": socket: " + ec.message());
  // Has to be set before the bind to have effect; it lets a restarted server take its port while
  // old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Error(where + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error(where + ": listen: " + ec.message());
  return {};
}

// The event loops the connections run on, one thread each.
class EventLoops {
 public:
  // `n` loops; with `pin`, loop i on the i-th CPU of the process.
  EventLoops(unsigned n, bool pin) {
    for (unsigned i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<asio::io_context>(1));
      // The guard keeps run() from returning while a loop has no connections yet.
      guards_.emplace_back(workers_.back()->get_executor());
    }
    // With one event loop per CPU of the process, each loop stays on its own
    // CPU: a connection's requests then find their data in that CPU's caches,
    // and the scheduler never moves a busy loop onto another's CPU.
    std::vector<int> cpus;
    if (pin) cpus = platform::UsableCpuList();
    // Pinning is all or nothing: if the list doesn't give one CPU per loop, each thread gets -1
    // and runs unpinned.
    if (cpus.size() != n) cpus.clear();
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back(Run, workers_[i].get(), cpus.empty() ? -1 : cpus[i]);
    }
  }
  Workers& workers() { return workers_; }

  // Stops the loops and waits for their threads.
  void Drain() {
    // All loops are told to stop before the first join, so they wind down together. The order
    // after that matters: once the threads are gone nothing runs on the contexts, and the guards
    // go before the contexts they refer to. Connections still suspended are destroyed with their
    // context, not finished.
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_) t.join();
    guards_.clear();
    workers_.clear();
  }

 private:
  static void Run(asio::io_context* ioc, int cpu) {
    // The result is ignored because a loop works unpinned too.
    if (cpu >= 0) (void)platform::PinThisThread(cpu);
    // An exception out of a handler ends that handler only; the thread goes
    // on serving its other connections.
    for (;;) {
      try {
        ioc->run();
        // With the guard in place, run() returns normally only after stop(). After an exception it
        // may be called again without a restart.
        return;
      } catch (...) {
        LogException("a handler ended by an exception", std::current_exception());
      }
    }
  }

  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  Workers workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

// The connections the descriptors allow before idle ones make room: the
// process's limit less the reserve (server.hpp).
std::size_t ConnectionCap(std::size_t concurrency) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return concurrency;
  }
  const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve =
      std::clamp<std::size_t>(total / 10, kReservedDescriptorsMin, kReservedDescriptorsMax);
  return std::min(concurrency, total > reserve ? total - reserve : 1);
}

// The port comes separately because `endpoint` still holds 0 when the system was asked to choose
// one.
void PrintBanner(const Settings& settings, const tcp::endpoint& endpoint, unsigned short port,
                 unsigned threads) {
  if (settings.disable_startup_message) return;
  std::string banner = (settings.app_name.empty() ? std::string("server") : settings.app_name) +
                       " listening on http://" + endpoint.address().to_string() + ":" +
                       std::to_string(port) + " with " + std::to_string(threads) + " thread(s)\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

unsigned short Server::Port() const { return impl_->port.load(); }

// Meant to be called while another thread is blocked in Listen. The flag records a stop that
// arrives before the context is published, and the lock keeps the context from being destroyed
// during the call. Listen doesn't clear the flag, so a later Listen winds down at once.
void Server::Stop() {
  std::lock_guard lock(impl_->run_mu);
  impl_->stop_requested = true;
  if (impl_->acceptor_ctx) impl_->acceptor_ctx->stop();
}

Error Server::Listen(std::string_view address) {
  Impl& s = *impl_;
  const std::string where = "listen tcp4 " + std::string(address);
  asio::io_context acceptor_ctx(1);
  tcp::endpoint endpoint;
  if (Error err = ParseAddress(address, where, acceptor_ctx, endpoint)) return err;
  tcp::acceptor acceptor(acceptor_ctx);
  if (Error err = OpenAcceptor(acceptor, endpoint, where)) return err;

  unsigned n = s.settings.threads ? s.settings.threads : platform::UsableCpus();
  s.connection_cap = ConnectionCap(s.settings.concurrency);
  s.idle.clear();
  for (unsigned i = 0; i < n; ++i) s.idle.push_back(std::make_unique<detail::IdleList>());
  s.unbounded.clear();
  for (const std::string& text : s.settings.unbounded_addresses) {
    error_code bad;
    const asio::ip::address a = asio::ip::make_address(text, bad);
    if (!bad) s.unbounded.push_back(KeyOf(a));
  }
  EventLoops loops(n, !s.settings.threads);
  asio::co_spawn(acceptor_ctx, Accept(s, acceptor, loops.workers()), asio::detached);
  {
    std::lock_guard lock(s.run_mu);
    s.acceptor_ctx = &acceptor_ctx;
    if (s.stop_requested) acceptor_ctx.stop();
  }
  s.port.store(acceptor.local_endpoint().port());
  PrintBanner(s.settings, endpoint, s.port.load(), n);
  acceptor_ctx.run();

  {
    std::lock_guard lock(s.run_mu);
    s.acceptor_ctx = nullptr;
  }
  // Let the pending accept finish (aborted) while the worker it would hand a
  // socket to still exists.
  error_code ignored;
  acceptor.close(ignored);
  acceptor_ctx.restart();
  acceptor_ctx.run();
  loops.Drain();
  s.port.store(0);
  return {};
}

}  // namespace platform::http
