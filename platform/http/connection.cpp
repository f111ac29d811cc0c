// One connection's life: read a request, run the chain, write the answer,
// again until the connection ends. Everything a request runs through is in
// this file or inline in the headers it includes, so the compiler sees the
// whole per-request path at once.

#include "platform/http/detail/connection.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/http/detail/conditional.hpp"
#include "platform/http/detail/ctx_impl.hpp"
#include "platform/http/detail/request.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/watchdog.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using text::IEquals;

// The Date header's value, formatted once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char text[29];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    FormatHttpDate(now, text);
    last = now;
  }
  return {text, sizeof text};
}

}  // namespace

bool CtxImpl::Serialize(std::string& out, bool head_only, bool keep_alive, int version) const {
  out.clear();
  std::string_view line = s_.StatusLine(status_);
  if (line.empty()) {
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status_));
    out.append(" Unknown Status Code\r\n");
  } else {
    out.append(line);
  }
  out.append("Date: ");
  out.append(DateNow());
  out.append("\r\n");
  bool has_type = false;
  // Whether the answer set one of the default headers itself.
  bool own_default = false;
  const auto& defaults = s_.settings.default_headers;
  for (const HeaderField& h : headers_) {
    if (h.name_len == 0) continue;
    std::string_view name = Slice(h.name_off, h.name_len);
    if (IEquals(name, "Content-Length") || IEquals(name, "Connection") ||
        IEquals(name, "Transfer-Encoding") || IEquals(name, "Date"))
      continue;
    if (!has_type && IEquals(name, "Content-Type")) has_type = true;
    for (const auto& d : defaults) own_default = own_default || IEquals(name, d.first);
    out.append(name);
    out.append(": ");
    out.append(Slice(h.value_off, h.value_len));
    out.append("\r\n");
  }
  if (!own_default) {
    out.append(s_.default_block);
  } else {
    for (const auto& [name, value] : defaults) {
      if (!ResponseHeader(name).empty()) continue;
      out.append(name);
      out.append(": ");
      out.append(value);
      out.append("\r\n");
    }
  }
  std::string_view body = ResponseBody();
  const bool bodiless = status_ < 200 || status_ == 204 || status_ == 304;
  if (!has_type && !body.empty() && !bodiless) {
    out.append("Content-Type: ");
    out.append(kTextPlain);
    out.append("\r\n");
  }
  if (!bodiless) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
    out.append("Content-Length: ");
    out.append(digits, end);
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return !head_only && !bodiless && !body.empty();
}

namespace {

// ------------------------------------------------------------- reading

// Errors of the request parser that get an answer; any other read error
// means the peer has gone.
std::optional<Error> PreRoutingError(const error_code& ec, const Request& req) {
  if (req.over_budget || req.out_of_memory) return Error::Status(503, "Service Unavailable");
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec == bhttp::error::header_limit)
    return Error::Status(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return Error::Status(413, "Request Entity Too Large");
  if (ec == asio::error::timed_out || ec.message().find("timeout") != std::string::npos)
    return Error::Status(408, "Request Timeout");
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
    return Error::Status(400, "Bad Request");
  return std::nullopt;
}

// Drops the empty lines a client may send before a request line from
// `buffer`, counting them in `skipped`, and sets `started` once any byte has
// come. True when the request has begun, or with `ec` set when the run of
// empty lines grew longer than `max_empty` (a bad request); false when more
// bytes must be read first.
bool RequestBegun(beast::flat_buffer& buffer, std::size_t max_empty, std::size_t& skipped,
                  bool& started, error_code& ec) {
  const char* p = static_cast<const char*>(buffer.data().data());
  const std::size_t n = buffer.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] == '\n') {
      ++i;
    } else if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  if (i) {
    started = true;
    buffer.consume(i);
    skipped += i;
  }
  if (skipped > max_empty) {
    ec = bhttp::error::bad_method;
    return true;
  }
  // Anything but a lone CR still waiting for its LF starts the request.
  const char* rest = static_cast<const char*>(buffer.data().data());
  if (buffer.size() > 1 || (buffer.size() == 1 && rest[0] != '\r')) {
    started = true;
    return true;
  }
  return false;
}

// The pace a body must keep: once `grace` has passed since its header
// ended, it must have averaged at least `rate` bytes a second since then.
// Checked without a timer of its own: before each read, the watchdog is
// armed for the moment the bytes so far would fall below the rate.
struct BodyPace {
  Watchdog::Clock::time_point start;
  std::size_t start_taken = 0;  // what the parser had taken when the body began
  std::chrono::milliseconds grace{0};
  std::size_t rate = 0;  // bytes a second; 0: no minimum

  // How long the next read may wait: `stall`, or less when the body would
  // fall below the rate sooner; zero when it already has.
  std::chrono::milliseconds Limit(std::size_t taken, std::chrono::milliseconds stall) const {
    if (rate == 0) return stall;
    using std::chrono::milliseconds;
    const std::size_t arrived = taken - start_taken;
    const milliseconds earned(static_cast<milliseconds::rep>(arrived * 1000 / rate));
    const auto due = start + std::max(grace, earned);
    const auto left = std::chrono::ceil<milliseconds>(due - Watchdog::Clock::now());
    if (left.count() <= 0) return milliseconds(0);
    return std::min(stall, left);
  }
};

// Gives the parser the bytes of `buffer`, reading more from the socket when
// it needs them, until the header (`header_only`) or the whole request is
// in. With a `stall` limit, the watchdog is armed with it before every read
// (with a `pace`, with the sooner of it and the pace's limit; a body already
// too slow ends in timed_out). `taken` counts the bytes the parser took. The
// bytes already buffered are parsed at once, without a trip through the
// executor.
asio::awaitable<error_code> FillParser(tcp::socket& sock, beast::flat_buffer& buffer,
                                       RequestParser& parser, bool header_only, Watchdog& dog,
                                       std::chrono::milliseconds stall, std::size_t& taken,
                                       const BodyPace* pace = nullptr) {
  // Unparsed bytes the parser may ask to see more of: a header is bounded
  // by the header limit, a chunk's size line by this.
  constexpr std::size_t kMaxPending = 64 * 1024;
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) co_return error_code();
    if (buffer.size() > 0) {
      const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      // A folded header line (obs-fold) is refused, not joined.
      if (!parser.is_header_done() && HasObsFold(pending)) co_return bhttp::error::bad_field;
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return ec;
      if (parser.is_header_done() && parser.chunked() &&
          BareLfInLastChunk(
              std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()))) {
        co_return bhttp::error::bad_chunk;
      }
      if (buffer.size() > kMaxPending) {
        co_return parser.is_header_done() ? bhttp::error::bad_chunk : bhttp::error::header_limit;
      }
    }
    if (stall.count() > 0) {
      std::chrono::milliseconds limit = pace ? pace->Limit(taken, stall) : stall;
      if (limit.count() <= 0) co_return asio::error::timed_out;
      dog.Arm(limit);
    }
    auto [ec, got] =
        co_await sock.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kAwait);
    if (ec == asio::error::eof) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
    buffer.commit(got);
  }
}

// ------------------------------------------------------------- writing

using Buffers = std::array<asio::const_buffer, 2>;

void Consume(Buffers& bufs, std::size_t n) {
  for (asio::const_buffer& b : bufs) {
    std::size_t used = std::min(n, b.size());
    b += used;
    n -= used;
  }
}

bool Empty(const Buffers& bufs) { return bufs[0].size() == 0 && bufs[1].size() == 0; }

Buffers ResponseBuffers(const std::string& head, std::string_view body, bool with_body) {
  return {asio::buffer(head), asio::buffer(body.data(), with_body ? body.size() : 0)};
}

// Writes the whole response; each piece must go out within `stall`.
asio::awaitable<error_code> WriteAll(tcp::socket& sock, Buffers bufs, Watchdog& dog,
                                     std::chrono::milliseconds stall) {
  for (;;) {
    if (Empty(bufs)) co_return error_code();
    dog.Arm(stall);
    auto [ec, n] = co_await sock.async_write_some(bufs, kAwait);
    if (ec) co_return ec;
    Consume(bufs, n);
  }
}

// One write of what the socket takes at once, without waiting (the socket
// is in non-blocking mode). True when the whole response went out or the
// write failed (`ec` set); false when the socket's buffer is full and the
// rest, left in `bufs`, must wait for it. A page that fits the socket's
// buffer then costs one system call and no waiting operation.
bool TryWrite(tcp::socket& sock, Buffers& bufs, error_code& ec) {
  if (Empty(bufs)) return true;
  std::size_t n = sock.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return false;
  }
  if (ec) return true;
  Consume(bufs, n);
  return Empty(bufs);
}

// After an error raised before routing: stop sending, read (and drop) what
// the peer still sends for a short while, then close.
asio::awaitable<void> CloseAfterError(tcp::socket& sock, beast::flat_buffer& buffer) {
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  struct Guard {
    bool done = false;
    tcp::socket* sock;
  };
  auto guard = std::make_shared<Guard>(Guard{false, &sock});
  asio::steady_timer timer(sock.get_executor());
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([guard](error_code ec) {
    if (!ec && !guard->done) {
      error_code ignored;
      guard->sock->cancel(ignored);
    }
  });
  std::size_t total = 0;
  buffer.clear();
  while (total < (32u << 20)) {
    auto [ec, n] = co_await sock.async_read_some(buffer.prepare(16384), kAwait);
    if (ec) break;
    total += n;
  }
  guard->done = true;
  timer.cancel();
  buffer.clear();
  buffer.shrink_to_fit();
  sock.close(ignored);
}

// ------------------------------------------------------------- running

asio::awaitable<void> HandleError(ServerCore& s, CtxImpl& ctx, Error err) {
  if (!s.settings.error_handler) {
    ctx.Status(err.IsStatus() ? err.StatusCode() : 500);
    ctx.SetHeader("Content-Type", kTextPlain);
    ctx.SetBody(err.Text());
    co_return;
  }
  Error failed;
  try {
    failed = co_await s.settings.error_handler(ctx, std::move(err));
  } catch (const std::exception& e) {
    failed = Error(e.what());
  } catch (...) {
    failed = Error("unknown exception");
  }
  if (failed) {
    ctx.Status(500);
    if (ctx.ResponseBody().empty()) {
      ctx.SetHeader("Content-Type", kTextPlain);
      ctx.SetBody("Internal Server Error");
    }
  }
}

// ---------------------------------------------------------- connection

struct ConnectionCount {
  ServerCore& s;
  std::optional<AddressKey> address;
  ~ConnectionCount() {
    s.connections.fetch_sub(1, std::memory_order_relaxed);
    if (address) s.per_address.Leave(*address);
  }
};

// What one connection keeps from request to request. It lives in Serve's
// frame; its coroutines are the steps of one request.
class Connection {
 public:
  Connection(ServerCore& s, tcp::socket& sock, IdleList* idle)
      : s_(s), limits_(s.settings.time_limits), sock_(sock), ctx_(s), dog_(sock), idle_list_(idle) {
    idle_.sock = &sock;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // For TryWrite: a write that cannot go out at once fails instead of
    // blocking the thread. The asynchronous operations need this mode anyway.
    error_code nb_ec;
    sock.non_blocking(true, nb_ec);
    write_at_once_ = !nb_ec;
    req_.budget = &s.body_budget;
    error_code peer_ec;
    const tcp::endpoint peer = sock.remote_endpoint(peer_ec);
    if (!peer_ec) ctx_.SetRemoteAddress(peer.address().to_string());
  }

  // Reads the next request; false when the connection is to end (after the
  // answer to a request that could not be read, if it gets one).
  asio::awaitable<bool> ReadRequest(bool first);
  // Runs the chain of the request read, or answers its unknown method.
  asio::awaitable<void> RunChain();
  // Writes the answer; false when the connection has ended.
  asio::awaitable<bool> WriteAnswer();

 private:
  // Sends `size` bytes of the sealed file `fd` from its start with
  // sendfile, waiting for the socket whenever it is full, each wait within
  // the stall limit.
  asio::awaitable<error_code> SendFile(int fd, std::size_t size);

  void StartRequest(bool first);
  bool BodyAdmitted();
  asio::awaitable<void> Refuse(Error err);

  ServerCore& s_;
  const TimeLimits& limits_;
  tcp::socket& sock_;
  bool write_at_once_ = false;
  beast::flat_buffer buffer_;
  Request req_;
  CtxImpl ctx_;
  std::string head_;
  std::optional<RequestParser> parser_;
  Watchdog dog_;
  // In the loop's idle list while it waits for a request's first byte.
  IdleList* idle_list_;
  IdleNode idle_;
  // Of the request at hand.
  std::optional<std::string_view> path_;
  bool asterisk_ = false;  // OPTIONS *
  int method_ = -1;
  bool keep_alive_ = false;
  // The request is answered without its body being read.
  bool skip_body_ = false;
  std::string norm_;  // BodyAdmitted's normalized path
};

// A fresh parser with the limits, and the watchdog armed for the wait: a new
// connection has the header limit for its whole first request; a kept-alive
// one may sit idle up to the idle limit, and once the next request's first
// byte is in, its header has the header limit.
void Connection::StartRequest(bool first) {
  req_.Clear();
  parser_.emplace(req_);
  parser_->header_limit(static_cast<std::uint32_t>(s_.settings.read_buffer_size));
  parser_->body_limit(s_.settings.body_limit);
  parser_->body_cap = s_.settings.body_limit;
  if (first) {
    dog_.Arm(limits_.header);
  } else if (buffer_.size() == 0) {
    dog_.Arm(limits_.idle);
  }
}

asio::awaitable<bool> Connection::ReadRequest(bool first) {
  StartRequest(first);
  // The wait for the first byte runs in this frame, as it did before a
  // request had its own coroutine.
  bool started = false;
  std::size_t skipped = 0;
  error_code ec;
  // Idle until the request's first byte: the connection the server closes
  // first when descriptors run short (a cancelled read ends it silently).
  struct IdleGuard {
    IdleList* list;
    IdleNode& node;
    ~IdleGuard() {
      if (list) list->Unlink(node);
    }
  } idle{buffer_.size() == 0 ? idle_list_ : nullptr, idle_};
  if (idle.list) idle.list->Link(idle_);
  while (!RequestBegun(buffer_, s_.settings.read_buffer_size, skipped, started, ec)) {
    auto [rec, got] =
        co_await sock_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)), kAwait);
    if (rec) {
      ec = rec;
      break;
    }
    buffer_.commit(got);
    if (got) started = true;
    if (idle.list) {
      idle.list->Unlink(idle_);
      idle.list = nullptr;
    }
  }
  if (ec && !started) co_return false;  // gone, or idle too long: closed silently
  if (!first) dog_.Arm(limits_.header);

  std::size_t n = 0;
  if (!ec) ec = co_await FillParser(sock_, buffer_, *parser_, true, dog_, {}, n);
  // Beast applies its limit to the request line and to the fields apart;
  // the request line and the fields together (with their line ends) must
  // fit the read buffer. `n` is what the parser took for the header.
  if (!ec && n > s_.settings.read_buffer_size) ec = bhttp::error::header_limit;
  skip_body_ = false;
  if (!ec && !parser_->is_done() && !BodyAdmitted()) {
    // Answered on its header alone; what is left of its body is never read.
    skip_body_ = true;
  } else if (!ec && !parser_->is_done()) {
    // A 1xx answer is HTTP/1.1's: an HTTP/1.0 client never gets one.
    if (req_.expect_continue && req_.version >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Buffers bufs = {asio::buffer(kContinue), asio::const_buffer()};
      if (co_await WriteAll(sock_, bufs, dog_, limits_.write_stall)) co_return false;
    }
    // The body must keep moving: each read has the stall limit, and after
    // the grace the body must keep the minimum rate.
    const BodyPace pace{Watchdog::Clock::now(), n, limits_.body_rate_grace, limits_.body_min_rate};
    ec = co_await FillParser(sock_, buffer_, *parser_, false, dog_, limits_.body_stall, n, &pace);
  }
  if (ec && dog_.expired()) ec = asio::error::timed_out;
  dog_.Disarm();

  if (!ec) {
    path_ = TargetPath(req_.Target());
    // OPTIONS * asks about the server as a whole.
    asterisk_ = !path_ && req_.Target() == "*" && req_.Method() == "OPTIONS";
    if (path_ || asterisk_) co_return true;
    ec = bhttp::error::bad_target;
  }
  if (std::optional<Error> err = PreRoutingError(ec, req_)) co_await Refuse(std::move(*err));
  co_return false;
}

// Whether the body of the request whose header is in may be read
// (Server::TakeBodies).
bool Connection::BodyAdmitted() {
  if (!s_.bodies_limited) return true;
  const std::optional<std::string_view> path = TargetPath(req_.Target());
  const int method = MethodIndex(req_.Method());
  if (!path || method < 0) return false;
  NormalizePath(*path, norm_);
  for (const BodyRule& rule : s_.body_rules) {
    if (!PrefixMatch(norm_, rule.prefix)) continue;
    if (!rule.admit) return true;
    // The rule looks at the header through the context the chain will get.
    ctx_.Begin(req_, method, *path);
    return rule.admit(ctx_);
  }
  return false;
}

// Answers an error raised before routing, then closes.
asio::awaitable<void> Connection::Refuse(Error err) {
  req_.ReleaseBody();
  // A body over the bound comes after a whole header: the error handler
  // may read its target and fields (never a body) to say what was refused.
  std::optional<std::string_view> path;
  if (err.StatusCode() == 413) path = TargetPath(req_.Target());
  if (path) {
    ctx_.Begin(req_, -1, *path);
  } else {
    ctx_.BeginFresh();
  }
  co_await HandleError(s_, ctx_, std::move(err));
  bool with_body = ctx_.Serialize(head_, false, false, 11);
  error_code ec = co_await WriteAll(sock_, ResponseBuffers(head_, ctx_.ResponseBody(), with_body),
                                    dog_, limits_.write_stall);
  ctx_.ReleaseBody();
  dog_.Disarm();
  if (!ec) co_await CloseAfterError(sock_, buffer_);
}

asio::awaitable<void> Connection::RunChain() {
  // The unread rest of a body would be taken for the next request.
  keep_alive_ = parser_->keep_alive() && !skip_body_;
  method_ = MethodIndex(req_.Method());
  if (asterisk_) {
    ctx_.BeginFresh();
    ctx_.Status(204);
    ctx_.SetHeader("Allow", s_.allow_all);
    co_return;
  }
  if (method_ < 0) {
    ctx_.BeginFresh();
    ctx_.Status(400);
    ctx_.SetHeader("Content-Type", kTextPlain);
    ctx_.SetBody("Invalid http method");
    co_return;
  }
  ctx_.Begin(req_, method_, *path_);
  // An exception from any handler becomes an internal error.
  Error err;
  try {
    err = co_await ctx_.Next();
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  if (err) co_await HandleError(s_, ctx_, std::move(err));
}

// Writes the answer and gives its body back to the pool once it is out,
// before this connection lets the others of the thread run: the pool's
// buffers then serve every connection in turn. An answer the socket takes
// at once goes out with one system call; the rest waits for the socket,
// each piece within the stall limit. Either way the other connections take
// their turn before this one goes on, as they did while a write went through
// the event loop: a client with requests queued up cannot hold the thread,
// and the next read starts once the client has had time to send (a read
// started at once would mostly find nothing and cost a system call for
// nothing).
asio::awaitable<error_code> Connection::SendFile(int fd, std::size_t size) {
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t n =
        ::sendfile(sock_.native_handle(), fd, &offset, size - static_cast<std::size_t>(offset));
    if (n > 0) continue;
    if (n == 0) co_return asio::error::eof;  // the file is shorter: never for a sealed one
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return error_code(errno, boost::system::system_category());
    }
    dog_.Arm(limits_.write_stall);
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kAwait);
    if (ec) co_return ec;
  }
  co_return error_code();
}

asio::awaitable<bool> Connection::WriteAnswer() {
  // The chain is done with the request's body: its share of the budget goes
  // back before the answer goes out, so a client that has its answer (or
  // one slow to read a large answer) holds none of it.
  req_.ReleaseBody();
  bool with_body = ctx_.Serialize(head_, method_ == kHead, keep_alive_, req_.version);
  const int file = with_body && write_at_once_ ? ctx_.BodyFile() : -1;
  Buffers bufs = ResponseBuffers(head_, ctx_.ResponseBody(), with_body && file < 0);
  error_code ec;
  if (file >= 0) {
    // A large kept body: the header, then the bytes straight from the
    // sealed file, with no copy of them in this process. The header goes
    // with MSG_MORE, so the kernel sends it in one segment with the file's
    // first bytes.
    const ssize_t n =
        ::send(sock_.native_handle(), head_.data(), head_.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    Consume(bufs, n > 0 ? static_cast<std::size_t>(n) : 0);
    ec = co_await WriteAll(sock_, bufs, dog_, limits_.write_stall);
    if (!ec) ec = co_await SendFile(file, ctx_.ResponseBody().size());
    ctx_.ReleaseBody();
    if (ec) co_return false;
    Buffers nothing{};
    co_await sock_.async_write_some(nothing, kAwait);
  } else if (write_at_once_ && TryWrite(sock_, bufs, ec)) {
    ctx_.ReleaseBody();
    if (ec) co_return false;
    // The turn: a write of nothing completes at once, with no system call,
    // its completion queued behind what the loop already has (as a post
    // would be, but with the operation memory a write recycles).
    Buffers nothing{};
    co_await sock_.async_write_some(nothing, kAwait);
  } else {
    ec = co_await WriteAll(sock_, bufs, dog_, limits_.write_stall);
    ctx_.ReleaseBody();
    if (ec) co_return false;
  }
  if (keep_alive_) co_return true;
  if (skip_body_) {
    // The client may still be sending the body: closing with its bytes
    // unread would reset the connection and could lose the answer on the
    // way, so the rest is read and dropped for a moment first.
    co_await CloseAfterError(sock_, buffer_);
    co_return false;
  }
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  sock_.close(ignored);
  co_return false;
}

}  // namespace

asio::awaitable<void> Serve(ServerCore& s, tcp::socket sock, std::size_t loop,
                            std::optional<AddressKey> address) {
  ConnectionCount count{s, address};
  Connection c(s, sock, loop < s.idle.size() ? s.idle[loop].get() : nullptr);
  for (bool first = true;; first = false) {
    if (!co_await c.ReadRequest(first)) co_return;
    co_await c.RunChain();
    if (!co_await c.WriteAnswer()) co_return;
  }
}

asio::awaitable<void> RefuseBusy(ServerCore& s, tcp::socket sock,
                                 std::optional<AddressKey> address) {
  ConnectionCount count{s, address};
  std::string head(s.StatusLine(503));
  head += "Date: ";
  head += DateNow();
  head += "\r\nContent-Type: ";
  head += kTextPlain;
  head += "\r\n";
  head += s.default_block;
  head += "Retry-After: 1\r\nContent-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";
  error_code ec;
  sock.non_blocking(true, ec);
  // A few hundred bytes: the socket's empty buffer takes them at once, or
  // the client goes without.
  if (!ec) sock.write_some(asio::buffer(head), ec);
  beast::flat_buffer buffer;
  if (!ec) {
    co_await CloseAfterError(sock, buffer);
  } else {
    sock.close(ec);
  }
}

void CloseOldestIdle(IdleList& list, std::size_t n) {
  for (; n > 0 && list.head.next != &list.head; --n) {
    IdleNode* oldest = list.head.next;
    list.Unlink(*oldest);
    error_code ignored;
    static_cast<tcp::socket*>(oldest->sock)->cancel(ignored);
  }
}

}  // namespace platform::http::detail
