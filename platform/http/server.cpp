#include "platform/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/core/cpus.hpp"
#include "platform/core/text.hpp"
#include "platform/http/detail/files.hpp"
#include "platform/http/detail/request.hpp"
#include "platform/http/detail/router.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
using detail::Request;
using detail::RequestParser;

Error NotFound() {
  static const Error kNotFound = Error::Status(404, "Not Found");
  return kNotFound;
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

using text::IEquals;

[[noreturn]] void BadRegistration(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "platform::http: %.*s: \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

unsigned MethodMask(std::string_view method) {
  int i = detail::MethodIndex(method);
  if (i < 0) BadRegistration("unknown method", method);
  return 1u << i;
}

constexpr unsigned kAllMethods = (1u << detail::kMethodCount) - 1;
constexpr unsigned kGetHead = (1u << detail::kGet) | (1u << detail::kHead);

// The Date header's value, formatted once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char text[29];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    detail::FormatHttpDate(now, text);
    last = now;
  }
  return {text, sizeof text};
}

struct Entry {
  bool use = false;
  std::string prefix;  // middleware: the normalized prefix
  detail::Pattern pattern;
  Handler handler;
};

// Response bodies are taken from a pool of the thread and given back once
// they are written, so a page render allocates nothing in the steady state
// and an idle connection holds no page-sized buffer.
class BufferPool {
 public:
  static BufferPool& Local() {
    thread_local BufferPool pool;
    return pool;
  }
  std::string Take() {
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(std::string& s) {
    if (s.capacity() >= kMinKept && s.capacity() <= kMaxKept && free_.size() < kMaxCount) {
      s.clear();
      free_.push_back(std::move(s));
    }
    // Not `s = std::string()`: a move from a short string keeps the storage.
    std::string().swap(s);
  }

 private:
  static constexpr std::size_t kMinKept = 1024;
  static constexpr std::size_t kMaxKept = 1u << 20;
  static constexpr std::size_t kMaxCount = 16;
  std::vector<std::string> free_;
};

// What the server holds; Server::Impl is this under the public name.
struct ServerCore {
  Settings settings;
  std::vector<std::unique_ptr<Entry>> entries;
  std::array<std::vector<const Entry*>, detail::kMethodCount> chain;
  std::array<std::string, 600> status_lines;

  std::atomic<unsigned short> port{0};
  std::atomic<std::size_t> connections{0};
  detail::BodyBudget body_budget;
  std::mutex run_mu;
  asio::io_context* acceptor_ctx = nullptr;
  bool stop_requested = false;

  explicit ServerCore(Settings s) : settings(std::move(s)), body_budget(settings.body_budget) {
    for (int code = 100; code < 600; ++code) {
      std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
      if (reason.empty() || reason.front() == '<') reason = "Unknown Status Code";
      status_lines[code] = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
    }
  }

  void AddRoute(unsigned mask, std::string_view pattern, Handler h) {
    auto compiled = detail::Pattern::Compile(pattern);
    if (!compiled) BadRegistration("malformed route pattern", pattern);
    auto e = std::make_unique<Entry>();
    e->pattern = std::move(*compiled);
    e->handler = std::move(h);
    Add(mask, std::move(e));
  }

  void AddUse(unsigned mask, std::string_view prefix, Handler h) {
    auto e = std::make_unique<Entry>();
    e->use = true;
    std::string p(prefix);
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    detail::NormalizePath(p, e->prefix);
    e->handler = std::move(h);
    Add(mask, std::move(e));
  }

  void Add(unsigned mask, std::unique_ptr<Entry> e) {
    for (int m = 0; m < detail::kMethodCount; ++m) {
      if (mask & (1u << m)) chain[m].push_back(e.get());
    }
    entries.push_back(std::move(e));
  }

  std::string_view StatusLine(int code) const {
    if (code >= 100 && code < 600) return status_lines[code];
    return {};
  }
};

class CtxImpl final : public Ctx {
 public:
  explicit CtxImpl(ServerCore& s) : s_(s) {}

  // Starts a request: `req` stays valid until the response is written.
  void Begin(const Request& req, int method, std::string_view path) {
    req_ = &req;
    method_ = method;
    path_ = path;
    detail::NormalizePath(path, norm_);
    ResetResponse();
  }

  // A context with no request, for an error raised before routing.
  void BeginFresh() {
    req_ = nullptr;
    method_ = -1;
    path_ = {};
    norm_.clear();
    ResetResponse();
  }

  // The status line and header of the response into `out`; whether the body
  // goes after it.
  bool Serialize(std::string& out, bool head_only, bool keep_alive, int version) const {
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
    for (const HeaderField& h : headers_) {
      if (h.name_len == 0) continue;
      std::string_view name = Slice(h.name_off, h.name_len);
      if (IEquals(name, "Content-Length") || IEquals(name, "Connection") ||
          IEquals(name, "Transfer-Encoding") || IEquals(name, "Date"))
        continue;
      if (!has_type && IEquals(name, "Content-Type")) has_type = true;
      out.append(name);
      out.append(": ");
      out.append(Slice(h.value_off, h.value_len));
      out.append("\r\n");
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

  // Gives the body back once the response is written.
  void ReleaseBody() {
    BufferPool::Local().Give(body_);
    shared_body_.reset();
  }

  // Ctx: request.
  std::string_view Method() const override {
    return method_ >= 0 ? detail::kMethods[method_] : std::string_view();
  }
  std::string_view Path() const override { return path_; }
  std::string_view OriginalUrl() const override {
    return req_ ? req_->Target() : std::string_view();
  }
  std::string_view Param(std::string_view name) const override {
    for (const detail::Param& p : params_) {
      if (p.name == name) return p.value;
    }
    return {};
  }
  std::string_view Header(std::string_view name) const override {
    return req_ ? req_->Header(name) : std::string_view();
  }
  std::string_view Body() const override { return req_ ? std::string_view(req_->body) : ""; }
  std::string_view Hostname() const override { return Header("Host"); }
  const platform::Context& Context() const override { return context_; }

  // Ctx: response.
  void Status(int code) override { status_ = code; }
  int StatusCode() const override { return status_; }

  void SetHeader(std::string_view name, std::string_view value) override {
    // The texts may point into the arena, which may move as it grows.
    if (Inside(name) || Inside(value)) {
      std::string n(name), v(value);
      SetHeaderOwned(n, v);
      return;
    }
    SetHeaderOwned(name, value);
  }

  std::string_view ResponseHeader(std::string_view name) const override {
    for (const HeaderField& h : headers_) {
      if (h.name_len != 0 && IEquals(Slice(h.name_off, h.name_len), name))
        return Slice(h.value_off, h.value_len);
    }
    return {};
  }

  void Vary(std::string_view value) override {
    std::string current(ResponseHeader("Vary"));
    std::string_view rest = current;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (IEquals(item, value)) return;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!current.empty()) current.append(", ");
    current.append(value);
    SetHeaderOwned("Vary", current);
  }

  void SetBody(std::string body) override {
    BufferPool::Local().Give(body_);
    body_ = std::move(body);
    shared_body_.reset();
  }
  void SetSharedBody(std::shared_ptr<const std::string> body) override {
    BufferPool::Local().Give(body_);
    shared_body_ = std::move(body);
  }
  std::string_view ResponseBody() const override {
    return shared_body_ ? std::string_view(*shared_body_) : std::string_view(body_);
  }

  void Redirect(std::string_view location, int code) override {
    status_ = code;
    SetHeader("Location", location);
  }

  Error Render(std::string_view name, const view::Value& data, std::string_view layout) override {
    if (!s_.settings.renderer) return Error("render: no renderer");
    BufferPool& pool = BufferPool::Local();
    std::string out = pool.Take();
    Error err = s_.settings.renderer->Render(out, name, data, layout);
    if (err) {
      pool.Give(out);
      return err;
    }
    pool.Give(body_);
    body_ = std::move(out);
    shared_body_.reset();
    SetHeaderOwned("Content-Type", "text/html; charset=utf-8");
    return {};
  }

  // Not a coroutine itself: it finds the next matching entry and hands back
  // that handler's awaitable, so walking the chain adds no frame.
  asio::awaitable<Error> Next() override {
    if (method_ < 0) return Done(NotFound());
    const auto& chain = s_.chain[method_];
    while (++pos_ < static_cast<std::ptrdiff_t>(chain.size())) {
      const Entry& e = *chain[pos_];
      if (e.use) {
        if (detail::PrefixMatch(norm_, e.prefix)) return e.handler(*this);
        continue;
      }
      params_.clear();
      if (e.pattern.Match(norm_, path_, params_)) {
        matched_ = true;
        return e.handler(*this);
      }
    }
    params_.clear();
    return Done(RanOut());
  }

 private:
  struct HeaderField {
    std::uint32_t name_off, name_len, value_off, value_len;
  };

  static asio::awaitable<Error> Done(Error err) { co_return err; }

  // The error of a walk that found nothing to answer: 405 with an Allow header
  // when no route matched and routes of other methods match the path, else 404.
  Error RanOut() {
    if (!matched_) {
      std::string allow;
      for (int m = 0; m < detail::kMethodCount; ++m) {
        if (m == method_) continue;
        for (const Entry* e : s_.chain[m]) {
          if (!e->use && e->pattern.Match(norm_, path_, params_)) {
            if (!allow.empty()) allow.append(", ");
            allow.append(detail::kMethods[m]);
            break;
          }
        }
        params_.clear();
      }
      if (!allow.empty()) {
        SetHeaderOwned("Allow", allow);
        return Error::Status(405, "Method Not Allowed");
      }
    }
    std::string text = "Cannot ";
    text.append(Method());
    text.push_back(' ');
    text.append(path_);
    return Error::Status(404, std::move(text));
  }

  void ResetResponse() {
    status_ = 200;
    arena_.clear();
    headers_.clear();
    ReleaseBody();
    params_.clear();
    pos_ = -1;
    matched_ = false;
  }

  std::string_view Slice(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(arena_).substr(off, len);
  }

  bool Inside(std::string_view s) const {
    return !s.empty() && s.data() >= arena_.data() && s.data() < arena_.data() + arena_.size();
  }

  void SetHeaderOwned(std::string_view name, std::string_view value) {
    for (HeaderField& h : headers_) {
      if (h.name_len != 0 && IEquals(Slice(h.name_off, h.name_len), name)) h.name_len = 0;
    }
    if (value.empty()) return;
    HeaderField h;
    h.name_off = static_cast<std::uint32_t>(arena_.size());
    h.name_len = static_cast<std::uint32_t>(name.size());
    arena_.append(name);
    h.value_off = static_cast<std::uint32_t>(arena_.size());
    h.value_len = static_cast<std::uint32_t>(value.size());
    arena_.append(value);
    headers_.push_back(h);
  }

  ServerCore& s_;
  const Request* req_ = nullptr;
  int method_ = -1;
  std::string_view path_;
  std::string norm_;
  std::vector<detail::Param> params_;
  std::ptrdiff_t pos_ = -1;
  bool matched_ = false;

  int status_ = 200;
  std::string arena_;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  platform::Context context_;
};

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

// Ends a connection's pending socket operations once a time limit has
// passed. Arming it again moves the limit; the timer itself is only
// rescheduled when the new limit comes sooner, so re-arming on every request
// costs a clock read.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(tcp::socket& sock)
      : timer_(sock.get_executor()), state_(std::make_shared<State>()) {
    state_->sock = &sock;
    state_->timer = &timer_;
  }
  ~Watchdog() {
    // The timer's handler may still be queued; it must not touch us.
    state_->sock = nullptr;
    state_->timer = nullptr;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::milliseconds limit) {
    State& st = *state_;
    st.expired = false;
    st.deadline = Clock::now() + limit;
    if (!st.waiting || st.deadline < st.wake) Wait(state_, st.deadline);
  }
  void Disarm() { state_->deadline = Clock::time_point::max(); }
  // Whether the last limit passed (and the socket's operations were ended).
  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* sock = nullptr;
    asio::steady_timer* timer = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point wake;
    bool waiting = false;
    bool expired = false;
    unsigned generation = 0;
  };

  static void Wait(const std::shared_ptr<State>& state, Clock::time_point at) {
    State& st = *state;
    st.waiting = true;
    st.wake = at;
    unsigned generation = ++st.generation;
    st.timer->expires_at(at);
    st.timer->async_wait([state, generation](error_code ec) {
      State& st = *state;
      if (ec || st.sock == nullptr || generation != st.generation) return;
      st.waiting = false;
      if (st.deadline == Clock::time_point::max()) return;
      if (Clock::now() < st.deadline) {
        Wait(state, st.deadline);
        return;
      }
      st.expired = true;
      st.deadline = Clock::time_point::max();
      error_code ignored;
      st.sock->cancel(ignored);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Waits for the first byte of the next request, dropping the empty lines a
// client may send before a request line. Sets `started` once any byte has
// come. A run of empty lines longer than `max_empty` is a bad request.
asio::awaitable<error_code> AwaitRequestStart(tcp::socket& sock, beast::flat_buffer& buffer,
                                              std::size_t max_empty, bool& started) {
  std::size_t skipped = 0;
  for (;;) {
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
    if (skipped > max_empty) co_return bhttp::error::bad_method;
    // Anything but a lone CR still waiting for its LF starts the request.
    const char* rest = static_cast<const char*>(buffer.data().data());
    if (buffer.size() > 1 || (buffer.size() == 1 && rest[0] != '\r')) {
      started = true;
      co_return error_code();
    }
    auto [ec, got] =
        co_await sock.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kAwait);
    if (ec) co_return ec;
    buffer.commit(got);
    if (got) started = true;
  }
}

// Feeds the parser from `buffer`, reading more from the socket when it needs
// it, until the header (`header_only`) or the whole request is in. With a
// `stall` limit, the watchdog is armed with it before every read. `taken`
// counts the bytes the parser took. The bytes already buffered are parsed
// at once, without a trip through the executor.
asio::awaitable<error_code> Feed(tcp::socket& sock, beast::flat_buffer& buffer,
                                 RequestParser& parser, bool header_only, Watchdog& dog,
                                 std::chrono::milliseconds stall, std::size_t& taken) {
  // Unparsed bytes the parser may ask to see more of: a header is bounded
  // by the header limit, a chunk's size line by this.
  constexpr std::size_t kMaxPending = 64 * 1024;
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) co_return error_code();
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return ec;
      if (buffer.size() > kMaxPending) {
        co_return parser.is_header_done() ? bhttp::error::bad_chunk : bhttp::error::header_limit;
      }
    }
    if (stall.count() > 0) dog.Arm(stall);
    auto [ec, got] =
        co_await sock.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kAwait);
    if (ec == asio::error::eof) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
    buffer.commit(got);
  }
}

void Consume(std::array<asio::const_buffer, 2>& bufs, std::size_t n) {
  for (asio::const_buffer& b : bufs) {
    std::size_t used = std::min(n, b.size());
    b += used;
    n -= used;
  }
}

bool Empty(const std::array<asio::const_buffer, 2>& bufs) {
  return bufs[0].size() == 0 && bufs[1].size() == 0;
}

// Writes the whole response; each piece must go out within `stall`.
asio::awaitable<error_code> WriteAll(tcp::socket& sock, std::array<asio::const_buffer, 2> bufs,
                                     Watchdog& dog, std::chrono::milliseconds stall) {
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
bool TryWrite(tcp::socket& sock, std::array<asio::const_buffer, 2>& bufs, error_code& ec) {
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

// Writes a response and gives its body back to the pool once it is out,
// before this connection lets the others of the thread run: the pool's
// buffers then serve every connection in turn. A response the socket takes
// at once goes out with one system call; the rest waits for the socket,
// each piece within `stall`. Either way the other connections take their
// turn before this one goes on, as they did while a write went through the
// event loop: a client with requests queued up cannot hold the thread, and
// the next read starts once the client has had time to send (a read started
// at once would mostly find nothing and cost a system call for nothing).
asio::awaitable<error_code> Respond(tcp::socket& sock, std::array<asio::const_buffer, 2> bufs,
                                    CtxImpl& ctx, Watchdog& dog, std::chrono::milliseconds stall,
                                    bool write_at_once) {
  error_code ec;
  if (write_at_once && TryWrite(sock, bufs, ec)) {
    ctx.ReleaseBody();
    if (!ec) {
      // The turn: a write of nothing completes at once, with no system
      // call, its completion queued behind what the loop already has (as
      // a post would be, but with the operation memory a write recycles).
      std::array<asio::const_buffer, 2> nothing{};
      co_await sock.async_write_some(nothing, kAwait);
    }
    co_return ec;
  }
  ec = co_await WriteAll(sock, bufs, dog, stall);
  ctx.ReleaseBody();
  co_return ec;
}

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

std::array<asio::const_buffer, 2> Buffers(const std::string& head, std::string_view body,
                                          bool with_body) {
  return {asio::buffer(head), asio::buffer(body.data(), with_body ? body.size() : 0)};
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

struct ConnectionCount {
  std::atomic<std::size_t>& n;
  ~ConnectionCount() { n.fetch_sub(1, std::memory_order_relaxed); }
};

asio::awaitable<void> Serve(ServerCore& s, tcp::socket sock) {
  ConnectionCount count{s.connections};
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // For TryWrite: a write that cannot go out at once fails instead of
  // blocking the thread. The asynchronous operations need this mode anyway.
  error_code nb_ec;
  sock.non_blocking(true, nb_ec);
  const bool write_at_once = !nb_ec;
  const TimeLimits& limits = s.settings.time_limits;

  beast::flat_buffer buffer;
  Request req;
  req.budget = &s.body_budget;
  CtxImpl ctx(s);
  std::string head;
  std::optional<RequestParser> parser;
  Watchdog dog(sock);

  // Answers an error raised before routing, then closes.
  auto refuse = [&](Error err) -> asio::awaitable<void> {
    req.ReleaseBody();
    ctx.BeginFresh();
    co_await HandleError(s, ctx, std::move(err));
    bool with_body = ctx.Serialize(head, false, false, 11);
    error_code wec = co_await WriteAll(sock, Buffers(head, ctx.ResponseBody(), with_body), dog,
                                       limits.write_stall);
    ctx.ReleaseBody();
    dog.Disarm();
    if (!wec) co_await CloseAfterError(sock, buffer);
  };

  for (bool first = true;; first = false) {
    req.Clear();
    parser.emplace(req);
    parser->header_limit(static_cast<std::uint32_t>(s.settings.read_buffer_size));
    parser->body_limit(s.settings.body_limit);
    parser->body_cap = s.settings.body_limit;

    // A new connection has the header limit for its whole first request; a
    // kept-alive one may sit idle up to the idle limit, and once the next
    // request's first byte is in, its header has the header limit.
    if (first) {
      dog.Arm(limits.header);
    } else if (buffer.size() == 0) {
      dog.Arm(limits.idle);
    }
    bool started = false;
    error_code ec = co_await AwaitRequestStart(sock, buffer, s.settings.read_buffer_size, started);
    if (ec && !started) co_return;  // gone, or idle too long: closed silently
    if (!first) dog.Arm(limits.header);

    std::size_t n = 0;
    if (!ec) ec = co_await Feed(sock, buffer, *parser, true, dog, {}, n);
    // Beast applies its limit to the request line and to the fields apart;
    // the request line and the fields together (with their line ends) must
    // fit the read buffer. `n` is what the parser took for the header.
    if (!ec && n > s.settings.read_buffer_size) ec = bhttp::error::header_limit;
    if (!ec && !parser->is_done()) {
      if (req.expect_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<asio::const_buffer, 2> bufs = {asio::buffer(kContinue), asio::const_buffer()};
        if (co_await WriteAll(sock, bufs, dog, limits.write_stall)) co_return;
      }
      // The body must keep moving: each read has the stall limit.
      ec = co_await Feed(sock, buffer, *parser, false, dog, limits.body_stall, n);
    }
    if (ec && dog.expired()) ec = asio::error::timed_out;
    dog.Disarm();

    std::optional<std::string_view> path;
    if (!ec) {
      path = detail::TargetPath(req.Target());
      if (!path) ec = bhttp::error::bad_target;
    }
    if (ec) {
      std::optional<Error> err = PreRoutingError(ec, req);
      if (!err) co_return;
      co_await refuse(std::move(*err));
      co_return;
    }

    const bool keep_alive = parser->keep_alive();
    const int method = detail::MethodIndex(req.Method());
    if (method < 0) {
      ctx.BeginFresh();
      ctx.Status(400);
      ctx.SetHeader("Content-Type", kTextPlain);
      ctx.SetBody("Invalid http method");
    } else {
      ctx.Begin(req, method, *path);
      // The chain runs in this frame; an exception from any handler becomes
      // an internal error.
      Error err;
      try {
        err = co_await ctx.Next();
      } catch (const std::exception& e) {
        err = Error(e.what());
      } catch (...) {
        err = Error("unknown exception");
      }
      if (err) co_await HandleError(s, ctx, std::move(err));
    }
    bool with_body = ctx.Serialize(head, method == detail::kHead, keep_alive, req.version);
    error_code wec = co_await Respond(sock, Buffers(head, ctx.ResponseBody(), with_body), ctx, dog,
                                      limits.write_stall, write_at_once);
    if (wec) co_return;
    if (!keep_alive) {
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
      co_return;
    }
  }
}

// One log line, in the standard logger's form, that allocates nothing: it
// is written when memory may have run out.
void LogFailure(const char* what, const char* detail) noexcept {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  stamp[n] = '\0';
  char line[512];
  int len = std::snprintf(line, sizeof line, "%s http: %s: %s\n", stamp, what, detail);
  if (len > 0) {
    std::fwrite(line, 1, std::min(static_cast<std::size_t>(len), sizeof line - 1), stderr);
    std::fflush(stderr);
  }
}

// Reports an exception caught at the edge of a connection or a thread.
void LogException(const char* what, std::exception_ptr e) noexcept {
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
  if (e) LogException("connection ended by an exception", e);
}

asio::awaitable<void> Accept(ServerCore& s, tcp::acceptor& acceptor,
                             std::vector<std::unique_ptr<asio::io_context>>& workers) {
  std::size_t next = 0;
  for (;;) {
    asio::io_context& ioc = *workers[next];
    next = (next + 1) % workers.size();
    auto [ec, sock] = co_await acceptor.async_accept(ioc, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or the like: let the system catch its breath.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (s.connections.load(std::memory_order_relaxed) >= s.settings.concurrency) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    s.connections.fetch_add(1, std::memory_order_relaxed);
    try {
      asio::co_spawn(ioc, Serve(s, std::move(sock)), ConnectionEnded);
    } catch (...) {
      // No memory for the connection: refuse it and go on accepting.
      s.connections.fetch_sub(1, std::memory_order_relaxed);
      error_code ignored;
      sock.close(ignored);
      LogException("connection refused", std::current_exception());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Server

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() = default;

const Settings& Server::settings() const { return impl_->settings; }

void Server::Get(std::string_view pattern, Handler h) {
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
  if (methods.empty()) mask = kAllMethods;
  impl_->AddUse(mask, prefix, std::move(middleware));
}

Group Server::MakeGroup(std::string_view prefix, Handler middleware) {
  if (middleware) impl_->AddUse(kAllMethods, prefix, std::move(middleware));
  return Group(this, std::string(prefix));
}

void Group::Get(std::string_view pattern, Handler h) {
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

unsigned short Server::Port() const { return impl_->port.load(); }

void Server::Stop() {
  std::lock_guard lock(impl_->run_mu);
  impl_->stop_requested = true;
  if (impl_->acceptor_ctx) impl_->acceptor_ctx->stop();
}

Error Server::Listen(std::string_view address) {
  Impl& s = *impl_;
  const std::string where = "listen tcp4 " + std::string(address);
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error(where + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
      return Error(where + ": invalid port");
  }

  asio::io_context acceptor_ctx(1);
  error_code ec;
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    ip = asio::ip::make_address_v4(host, ec);
    if (ec) {
      tcp::resolver resolver(acceptor_ctx);
      auto results = resolver.resolve(tcp::v4(), host, "", ec);
      if (ec || results.empty()) return Error(where + ": lookup " + host + ": " + ec.message());
      ip = results.begin()->endpoint().address().to_v4();
    }
  }
  tcp::acceptor acceptor(acceptor_ctx);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  if (acceptor.open(tcp::v4(), ec); ec) return Error(where + ": socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Error(where + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error(where + ": listen: " + ec.message());

  unsigned n = s.settings.threads ? s.settings.threads : platform::UsableCpus();
  std::vector<std::unique_ptr<asio::io_context>> workers;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(workers.back()->get_executor());
  }
  // With one event loop per CPU of the process, each loop stays on its own
  // CPU: a connection's requests then find their data in that CPU's caches,
  // and the scheduler never moves a busy loop onto another's CPU.
  std::vector<int> cpus;
  if (!s.settings.threads) cpus = platform::UsableCpuList();
  if (cpus.size() != n) cpus.clear();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([ioc = workers[i].get(), cpu = cpus.empty() ? -1 : cpus[i]] {
      if (cpu >= 0) (void)platform::PinThisThread(cpu);
      // An exception out of a handler ends that handler only; the thread
      // goes on serving its other connections.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          LogException("a handler ended by an exception", std::current_exception());
        }
      }
    });
  }

  asio::co_spawn(acceptor_ctx, Accept(s, acceptor, workers), asio::detached);
  {
    std::lock_guard lock(s.run_mu);
    s.acceptor_ctx = &acceptor_ctx;
    if (s.stop_requested) acceptor_ctx.stop();
  }
  s.port.store(acceptor.local_endpoint().port());
  if (!s.settings.disable_startup_message) {
    std::string banner =
        (s.settings.app_name.empty() ? std::string("server") : s.settings.app_name) +
        " listening on http://" + ip.to_string() + ":" + std::to_string(s.port.load()) + " with " +
        std::to_string(n) + " thread(s)\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
  }
  acceptor_ctx.run();

  {
    std::lock_guard lock(s.run_mu);
    s.acceptor_ctx = nullptr;
  }
  // Let the pending accept finish (aborted) while the worker it would hand a
  // socket to still exists.
  acceptor.close(ec);
  acceptor_ctx.restart();
  acceptor_ctx.run();
  for (auto& w : workers) w->stop();
  for (auto& t : threads) t.join();
  guards.clear();
  workers.clear();
  s.port.store(0);
  return {};
}

}  // namespace platform::http
