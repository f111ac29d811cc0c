#pragma once

#include <boost/asio/awaitable.hpp>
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

// Sends one mail through the server at `address` ("host:port", an IPv6 host in
// square brackets): greeting, EHLO (HELO when refused), STARTTLS when offered
// (the certificate verified against the system's trusted roots and the host
// name), AUTH through `auth` when it is not null and EHLO succeeded, MAIL
// FROM, RCPT TO for each recipient, DATA and QUIT. `msg` goes out with bare LF
// made CR LF and leading dots doubled. A refused step ends the send with an
// error carrying the server's code and text ("535 5.7.8 Authentication
// failed"). The connection is closed in every case. Runs on the calling
// coroutine's executor and sets no time-outs of its own.
boost::asio::awaitable<Error> SendMail(std::string address, Auth* auth, std::string from,
                                       std::vector<std::string> to, std::string msg);

}  // namespace platform::smtp
