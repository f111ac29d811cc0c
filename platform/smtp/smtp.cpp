// The SMTP client: one message sent over a connection of its own, with
// STARTTLS when the server offers it, then authentication.

#include "platform/smtp/smtp.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/base64.hpp"
#include "platform/smtp/detail/wire.hpp"

namespace platform::smtp {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply line longer than this ends the send; no server needs more.
constexpr std::size_t kMaxLine = 64 * 1024;
// A whole reply, continuation lines included, longer than this ends the
// send too: a server could otherwise stream lines until the reply limit.
constexpr std::size_t kMaxReply = 64 * 1024;

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by "\n"
};

// The error of a reply that was not the expected one: "535 5.7.8 ...".
Error ReplyError(const Reply& r) {
  std::string code = std::to_string(r.code);
  std::string text;
  text.reserve(4 + r.text.size());
  if (code.size() < 3) text.append(3 - code.size(), '0');
  text += code;
  text += ' ';
  text += r.text;
  return Error(std::move(text));
}

Error IoError(std::string_view what, const boost::system::error_code& ec) {
  return Error("smtp: " + std::string(what) + ": " + ec.message());
}

// True when the reply's code fits `expect`: one digit is the class (2 for
// 2xx), two digits the first two digits (25 for 250..259), three the code; 0
// takes anything.
bool CodeFits(int code, int expect) {
  if (expect >= 1 && expect < 10) return code / 100 == expect;
  if (expect >= 10 && expect < 100) return code / 10 == expect;
  if (expect >= 100 && expect < 1000) return code == expect;
  return true;
}

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(Error("smtp: address " + std::string(address) + ": " + std::string(why)));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket");
  return std::pair{std::string(host), std::string(port)};
}

// "10 s", or "250 ms" for a limit that is no whole number of seconds.
std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

using Clock = std::chrono::steady_clock;

// The socket of one connection and the watchdog that closes it when a step
// outlasts its limit. Shared with the watchdog's handler, which may run after
// the connection is gone.
struct Line {
  explicit Line(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t generation = 0;  // of the step being watched
  std::string why;               // the error of the step being watched, should it run out of time
  bool expired = false;          // a step ran out of time
};

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection to the server: plain TCP, later TLS over the same socket.
class Conn {
 public:
  Conn(const asio::any_io_executor& ex, const Limits& limits)
      : line_(std::make_shared<Line>(ex)),
        socket_(line_->socket),
        limits_(limits),
        end_(Clock::now() + limits.conversation) {}

  ~Conn() {
    Close();
    line_->timer.cancel();
  }

  asio::awaitable<Error> Connect(const std::string& host, const std::string& port) {
    std::string what = host.find(':') == std::string::npos ? "dial " + host + ":" + port
                                                           : "dial [" + host + "]:" + port;
    Watch watch(*this, limits_.connect, "smtp: " + what + ": no connection within ");
    Error err = co_await Dial(host, port, what);
    co_return watch.Checked(std::move(err));
  }

  asio::awaitable<Error> Dial(const std::string& host, const std::string& port,
                              const std::string& what) {
    if (IsIpAddress(host)) {
      // A literal address needs no resolver (and no address-configured
      // check, which would hide ::1 on hosts without public IPv6).
      unsigned port_number = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
      if (ec == std::errc() && p == port.data() + port.size() && port_number <= 65535) {
        tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port_number));
        auto [cec] = co_await socket_.async_connect(ep, kTuple);
        if (cec) co_return IoError(what, cec);
        co_return Error();
      }
    }
    auto endpoints = co_await Resolve(host, port);
    if (!endpoints) co_return IoError(what, endpoints.error());
    auto [cec, ep] = co_await asio::async_connect(socket_, *endpoints, kTuple);
    if (cec) co_return IoError(what, cec);
    co_return Error();
  }

  // Writes `line` followed by CR LF.
  asio::awaitable<Error> WriteLine(std::string line) {
    line += "\r\n";
    co_return co_await Write(line);
  }

  asio::awaitable<Error> Write(std::string_view data) {
    Watch watch(*this, limits_.reply, "smtp: write: the server took nothing for ");
    co_return watch.Checked(co_await WriteAll(data));
  }

  asio::awaitable<Error> WriteAll(std::string_view data) {
    boost::system::error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(data), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(data), kTuple);
    }
    if (ec) co_return IoError("write", ec);
    co_return Error();
  }

  // Reads one line, without its CR LF (or bare LF).
  asio::awaitable<Result<std::string>> ReadLine() {
    auto buffer = asio::dynamic_buffer(rbuf_, kMax);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await asio::async_read_until(*tls_, buffer, '\n', kTuple);
    } else {
      std::tie(ec, n) = co_await asio::async_read_until(socket_, buffer, '\n', kTuple);
    }
    if (ec == asio::error::not_found) co_return Fail(Error("smtp: reply line too long"));
    if (ec) co_return Fail(IoError("read", ec));
    std::string line = rbuf_.substr(0, n - 1);
    rbuf_.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

  // Reads a whole reply, continuation lines included, within the reply limit.
  asio::awaitable<Result<Reply>> ReadReply() {
    Watch watch(*this, limits_.reply, "smtp: no reply within ");
    auto reply = co_await ReadWholeReply();
    if (!reply) co_return Fail(watch.Checked(reply.error()));
    co_return reply;
  }

  asio::awaitable<Result<Reply>> ReadWholeReply() {
    auto first = co_await ReadLine();
    if (!first) co_return Fail(first.error());
    Reply reply;
    bool continued = false;
    if (!ParseCodeLine(*first, reply.code, continued, reply.text)) {
      co_return Fail(Error("smtp: malformed reply: " + *first));
    }
    while (continued) {
      auto line = co_await ReadLine();
      if (!line) co_return Fail(line.error());
      int code = 0;
      std::string text;
      if (ParseCodeLine(*line, code, continued, text) && code == reply.code) {
        reply.text += "\n" + text;
      } else {
        // A stray line inside a multi-line reply is kept as it is.
        reply.text += "\n" + *line;
        continued = true;
      }
      if (reply.text.size() > kMaxReply) co_return Fail(Error("smtp: reply too long"));
    }
    co_return reply;
  }

  // Sends a command line and reads its reply; a reply whose code does not fit
  // `expect` (see CodeFits) is an error carrying the reply.
  asio::awaitable<Result<Reply>> Cmd(int expect, std::string line) {
    if (Error e = co_await WriteLine(std::move(line))) co_return Fail(e);
    co_return co_await Expect(expect);
  }

  asio::awaitable<Result<Reply>> Expect(int expect) {
    refused_ = false;
    auto reply = co_await ReadReply();
    if (!reply) co_return reply;
    if (!CodeFits(reply->code, expect)) {
      refused_ = true;
      co_return Fail(ReplyError(*reply));
    }
    co_return reply;
  }

  // True when the last command failed because the server answered with
  // another code, not because the connection failed.
  bool Refused() const { return refused_; }

  // Runs the TLS handshake over the connection, verifying the server's
  // certificate against the system's trusted roots and `host`.
  asio::awaitable<Error> StartTls(const std::string& host) {
    if (!rbuf_.empty()) {
      co_return Error("smtp: server sent data before the TLS handshake");
    }
    ctx_.emplace(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx_->set_default_verify_paths(ec);
    if (ec) co_return IoError("TLS trusted roots", ec);
    ctx_->set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return IoError("TLS verify mode", ec);
    ctx_->set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) co_return IoError("TLS verify callback", ec);
    tls_.emplace(socket_, *ctx_);
    // Server Name Indication carries names only, never addresses.
    if (!IsIpAddress(host) && !SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str())) {
      co_return Error("smtp: TLS handshake: cannot set the server name");
    }
    Watch watch(*this, limits_.reply, "smtp: TLS handshake: no answer within ");
    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return watch.Checked(IoError("TLS handshake", hec));
    co_return Error();
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kMax = kMaxLine;

  // Watches one step: arms the watchdog for `limit` (or for what is left of
  // the conversation, when that is less) and stands it down at the end of
  // the step. Checked turns the error of a step that ran out of time into
  // the error that says so.
  class Watch {
   public:
    Watch(Conn& conn, std::chrono::milliseconds limit, std::string what) : line_(conn.line_) {
      Clock::time_point step_end = Clock::now() + limit;
      std::string why = what + Span(limit);
      if (conn.end_ <= step_end) {
        step_end = conn.end_;
        why = "smtp: the conversation took longer than " + Span(conn.limits_.conversation);
      }
      // After a step ran out of time the connection is closed: every later
      // step fails at once and keeps the first step's reason.
      if (line_->expired) return;
      line_->why = std::move(why);
      line_->timer.expires_at(step_end);
      std::uint64_t generation = ++line_->generation;
      line_->timer.async_wait([line = line_, generation](const boost::system::error_code& ec) {
        if (ec || line->generation != generation) return;
        line->expired = true;
        boost::system::error_code ignored;
        line->socket.close(ignored);
      });
    }
    ~Watch() {
      ++line_->generation;
      line_->timer.cancel();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    Error Checked(Error err) const {
      if (err && line_->expired) return Error(line_->why);
      return err;
    }

   private:
    std::shared_ptr<Line> line_;
  };

  // The name lookup, given up when the step's watchdog fires: a lookup
  // cannot be cancelled, so it is left to finish on its own.
  asio::awaitable<std::expected<tcp::resolver::results_type, boost::system::error_code>> Resolve(
      const std::string& host, const std::string& port) {
    struct Lookup {
      explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
      tcp::resolver resolver;
      asio::steady_timer wake;
      bool done = false;
      boost::system::error_code ec;
      tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(socket_.get_executor());
    lookup->wake.expires_at(line_->timer.expiry());
    lookup->resolver.async_resolve(
        host, port,
        [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          lookup->done = true;
          lookup->ec = ec;
          lookup->results = std::move(results);
          lookup->wake.cancel();
        });
    co_await lookup->wake.async_wait(kTuple);
    if (!lookup->done) {
      lookup->resolver.cancel();
      line_->expired = true;
      co_return std::unexpected(boost::system::error_code(asio::error::timed_out));
    }
    if (lookup->ec) co_return std::unexpected(lookup->ec);
    co_return std::move(lookup->results);
  }

  // "250-text", "250 text" or "250"; false for anything else.
  static bool ParseCodeLine(std::string_view line, int& code, bool& continued, std::string& text) {
    if (line.size() < 3) return false;
    for (int i = 0; i < 3; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code < 100) return false;
    if (line.size() == 3) {
      continued = false;
      text.clear();
      return true;
    }
    if (line[3] != ' ' && line[3] != '-') return false;
    continued = line[3] == '-';
    text = std::string(line.substr(4));
    return true;
  }

  std::shared_ptr<Line> line_;
  tcp::socket& socket_;
  Limits limits_;
  Clock::time_point end_;  // of the whole conversation
  std::optional<ssl::context> ctx_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string rbuf_;
  bool refused_ = false;
};

// The conversation of one send, step by step.
class Client {
 public:
  Client(const asio::any_io_executor& ex, std::string host, const Limits& limits)
      : conn_(ex, limits), host_(std::move(host)) {}

  Conn& conn() { return conn_; }

  // EHLO, falling back to HELO (the server then advertises nothing).
  asio::awaitable<Error> Hello() {
    auto ehlo = co_await conn_.Cmd(250, "EHLO localhost");
    if (ehlo) {
      ParseExtensions(ehlo->text);
      co_return Error();
    }
    // Only a server that answers EHLO with a refusal is asked with HELO; a
    // failed connection ends the send.
    if (!conn_.Refused()) co_return ehlo.error();
    ext_.reset();
    auth_.clear();
    auto helo = co_await conn_.Cmd(250, "HELO localhost");
    if (!helo) co_return helo.error();
    co_return Error();
  }

  bool Extension(std::string_view name) const { return ext_ && ext_->contains(std::string(name)); }
  bool Extended() const { return ext_.has_value(); }

  asio::awaitable<Error> StartTls() {
    if (auto r = co_await conn_.Cmd(220, "STARTTLS"); !r) co_return r.error();
    if (Error e = co_await conn_.StartTls(host_)) co_return e;
    tls_ = true;
    auto ehlo = co_await conn_.Cmd(250, "EHLO localhost");
    if (!ehlo) co_return ehlo.error();
    ParseExtensions(ehlo->text);
    co_return Error();
  }

  asio::awaitable<Error> Authenticate(Auth& auth) {
    auto start = auth.Start(ServerInfo{host_, tls_, auth_});
    if (!start) {
      co_await Quit();
      co_return start.error();
    }
    std::string line =
        "AUTH " + start->mechanism + " " + base64::Encode(start->initial_response.value_or(""));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    auto reply = co_await conn_.Cmd(0, std::move(line));
    while (true) {
      Error err;
      std::optional<std::string> answer;
      // A broken connection (or a reply that is no reply) ends the send at
      // once: there is nobody left to cancel the exchange with.
      if (!reply) co_return reply.error();
      if (reply->code == 334) {
        std::size_t bad_at = 0;
        auto challenge = base64::Decode(reply->text, base64::LineEnds::kSkip, &bad_at);
        if (!challenge) {
          err = Error("smtp: illegal base64 data at input byte " + std::to_string(bad_at));
        } else if (auto next = auth.Next(*challenge, true)) {
          answer = std::move(*next);
        } else {
          err = next.error();
        }
      } else if (reply->code == 235) {
        if (auto next = auth.Next(reply->text, false)) {
          answer = std::move(*next);
        } else {
          err = next.error();
        }
      } else {
        err = ReplyError(*reply);
      }
      if (err) {
        // Cancel the exchange; the answers to "*" and QUIT do not matter.
        co_await conn_.Cmd(501, "*");
        co_await Quit();
        co_return err;
      }
      if (!answer) co_return Error();
      reply = co_await conn_.Cmd(0, base64::Encode(*answer));
    }
  }

  asio::awaitable<Error> Mail(const std::string& from) {
    std::string line = "MAIL FROM:<" + from + ">";
    if (Extension("8BITMIME")) line += " BODY=8BITMIME";
    if (Extension("SMTPUTF8")) line += " SMTPUTF8";
    auto r = co_await conn_.Cmd(250, std::move(line));
    co_return r ? Error() : r.error();
  }

  asio::awaitable<Error> Rcpt(const std::string& to) {
    auto r = co_await conn_.Cmd(25, "RCPT TO:<" + to + ">");
    co_return r ? Error() : r.error();
  }

  asio::awaitable<Error> Data(std::string_view msg) {
    if (auto r = co_await conn_.Cmd(354, "DATA"); !r) co_return r.error();
    if (Error e = co_await conn_.Write(DotStuff(msg))) co_return e;
    auto r = co_await conn_.Expect(250);
    co_return r ? Error() : r.error();
  }

  asio::awaitable<Error> Quit() {
    auto r = co_await conn_.Cmd(221, "QUIT");
    conn_.Close();
    co_return r ? Error() : r.error();
  }

 private:
  // The lines after the first of the EHLO reply, keyed by their first word.
  void ParseExtensions(const std::string& text) {
    ext_.emplace();
    auth_.clear();
    std::size_t pos = text.find('\n');
    while (pos != std::string::npos) {
      std::size_t start = pos + 1;
      pos = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(
          start, pos == std::string::npos ? std::string::npos : pos - start);
      std::size_t blank = line.find(' ');
      std::string key(line.substr(0, blank));
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string args =
          blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
      (*ext_)[key] = args;
    }
    if (auto it = ext_->find("AUTH"); it != ext_->end()) {
      std::string_view mechs = it->second;
      std::size_t start = 0;
      while (true) {
        std::size_t blank = mechs.find(' ', start);
        auth_.emplace_back(mechs.substr(
            start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
      }
    }
  }

  Conn conn_;
  std::string host_;
  bool tls_ = false;
  std::optional<std::map<std::string, std::string>> ext_;  // none after HELO
  std::vector<std::string> auth_;
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

asio::awaitable<Error> Converse(std::string address, Auth* auth, std::string from,
                                std::vector<std::string> to, std::string msg, Limits limits) {
  if (HasLineBreak(from)) co_return Error(std::string(kLineError));
  for (const std::string& rcpt : to) {
    if (HasLineBreak(rcpt)) co_return Error(std::string(kLineError));
  }
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto& [host, port] = *hp;

  Client c(co_await asio::this_coro::executor, host, limits);
  if (Error e = co_await c.conn().Connect(host, port)) co_return e;
  if (auto greeting = co_await c.conn().Expect(220); !greeting) co_return greeting.error();
  if (Error e = co_await c.Hello()) co_return e;
  if (c.Extension("STARTTLS")) {
    if (Error e = co_await c.StartTls()) co_return e;
  }
  if (auth != nullptr && c.Extended()) {
    if (!c.Extension("AUTH")) co_return Error(std::string(kNoAuthError));
    if (Error e = co_await c.Authenticate(*auth)) co_return e;
  }
  if (Error e = co_await c.Mail(from)) co_return e;
  for (const std::string& rcpt : to) {
    if (Error e = co_await c.Rcpt(rcpt)) co_return e;
  }
  if (Error e = co_await c.Data(msg)) co_return e;
  co_return co_await c.Quit();
}

}  // namespace

asio::awaitable<Error> SendMail(std::string address, Auth* auth, std::string from,
                                std::vector<std::string> to, std::string msg, Limits limits) {
  try {
    co_return co_await Converse(std::move(address), auth, std::move(from), std::move(to),
                                std::move(msg), limits);
  } catch (const std::exception& e) {
    co_return Error(std::string("smtp: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Slots

namespace {

// One coroutine waiting its turn: it sleeps on `wake` (on its own executor)
// until a slot is handed to it or its limit runs out.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool granted = false;  // under State::mu
};

}  // namespace

struct Slots::State {
  std::mutex mu;
  std::size_t free = 0;
  std::size_t in_use = 0;
  std::size_t most_in_use = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;

  void TakeLocked() {
    ++in_use;
    most_in_use = std::max(most_in_use, in_use);
  }

  // A holder is done: its slot goes to the first waiter, or back to the pool.
  void Give() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      --in_use;
      if (waiting.empty()) {
        ++free;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      next->granted = true;
      TakeLocked();
    }
    // The timer belongs to the waiter's thread: wake it there.
    asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
  }
};

struct Slots::Ticket::Holder {
  explicit Holder(std::shared_ptr<State> s) : state(std::move(s)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { state->Give(); }
  std::shared_ptr<State> state;
};

Slots::Slots(std::size_t n) : state_(std::make_shared<State>()) { state_->free = n; }

Slots::~Slots() = default;

asio::awaitable<Result<Slots::Ticket>> Slots::Acquire(std::chrono::milliseconds limit) {
  auto make_ticket = [this] {
    Ticket t;
    t.holder_ = std::make_shared<Ticket::Holder>(state_);
    return t;
  };
  std::shared_ptr<Waiter> me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  bool at_once = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->free > 0) {
      --state_->free;
      state_->TakeLocked();
      at_once = true;
    } else {
      me->wake.expires_after(limit);
      state_->waiting.push_back(me);
    }
  }
  if (at_once) co_return make_ticket();
  co_await me->wake.async_wait(kTuple);
  bool granted = false;
  {
    std::lock_guard lock(state_->mu);
    granted = me->granted;
    if (!granted) std::erase(state_->waiting, me);
  }
  if (granted) co_return make_ticket();
  co_return Fail(Error("smtp: no free conversation with the mail server within " + Span(limit)));
}

std::size_t Slots::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->in_use;
}

std::size_t Slots::MostInUse() const {
  std::lock_guard lock(state_->mu);
  return state_->most_in_use;
}

}  // namespace platform::smtp
