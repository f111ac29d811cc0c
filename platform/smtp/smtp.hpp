#pragma once

// The SMTP client and its authentication mechanisms.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace platform::smtp {

// What the client knows about the server when authentication starts.
struct ServerInfo {
  std::string name;               // the host part of the address dialled
  bool tls = false;               // the connection runs under TLS
  std::vector<std::string> auth;  // mechanisms advertised by the server
};

// What Auth::Start answers: the mechanism and its optional initial response.
struct AuthStart {
  std::string mechanism;
  std::optional<std::string> initial_response;
};

// An SMTP authentication mechanism. Start picks the mechanism; Next is called
// with every decoded server challenge (`more` true, the server expects an
// answer) and finally with the success text (`more` false). An error from
// either cancels the exchange.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual Result<AuthStart> Start(const ServerInfo& info) = 0;
  virtual Result<std::optional<std::string>> Next(std::string_view from_server, bool more) = 0;
};

// The client's text for a sender or recipient holding CR or LF.
inline constexpr std::string_view kLineError = "smtp: A line must not contain CR or LF";

// The client's text for a server that does not advertise AUTH after EHLO.
inline constexpr std::string_view kNoAuthError = "smtp: server doesn't support AUTH";

// How long one send may take: connecting (the name lookup included), each
// reply of the server (and each write before one), and the whole
// conversation from connecting to QUIT. A server that accepts the connection
// and never speaks ends the send with an error after these.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kReplyTimeout{10};
inline constexpr std::chrono::seconds kConversationTimeout{30};

struct Limits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds reply = kReplyTimeout;
  std::chrono::milliseconds conversation = kConversationTimeout;
};

// The most conversations a process holds with its mail server at once.
inline constexpr std::size_t kMaxConversations = 4;

// At most `n` holders at once, across every thread and event loop of the
// process. Acquire waits its turn, first come first served, for at most
// `limit`; the ticket frees its slot when it is destroyed. A waiting
// coroutine leaves its thread to others. Each waiter's executor must be run
// by one thread (as every event loop of the HTTP server is).
class Slots {
 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class Slots;
    struct Holder;
    std::shared_ptr<Holder> holder_;  // frees the slot when it goes
  };

  explicit Slots(std::size_t n);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  boost::asio::awaitable<Result<Ticket>> Acquire(std::chrono::milliseconds limit);

  // Slots held right now, and the most held at once so far (for tests).
  std::size_t InUse() const;
  std::size_t MostInUse() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Sends one mail through the server at `address` ("host:port", an IPv6 host in
// square brackets): greeting, EHLO (HELO when refused), STARTTLS when offered
// (the certificate verified against the system's trusted roots and the host
// name), AUTH through `auth` when it is not null and EHLO succeeded, MAIL
// FROM, RCPT TO for each recipient, DATA and QUIT. `msg` goes out with bare LF
// made CR LF and leading dots doubled. A refused step ends the send with an
// error carrying the server's code and text ("535 5.7.8 Authentication
// failed"). A step that outlasts its limit in `limits` ends the send with an
// error that names the limit ("smtp: no reply within 10 s"). The connection
// is closed in every case. Runs on the calling coroutine's executor.
boost::asio::awaitable<Error> SendMail(std::string address, Auth* auth, std::string from,
                                       std::vector<std::string> to, std::string msg,
                                       Limits limits = {});

}  // namespace platform::smtp
