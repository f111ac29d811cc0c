#pragma once

// Test support for SMTP clients: a scripted SMTP peer on loopback and a
// certificate authority made at run time with the openssl tool. Nothing here
// is linked into the server.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::smtp::testing {

// One accepted connection, as the script sees it. Every call waits at most a
// few seconds for the client and throws std::runtime_error when the client
// stays silent, closes the connection or the TLS handshake fails.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  // Sends `line` and CR LF.
  virtual void Reply(std::string_view line) = 0;
  // Sends raw bytes.
  virtual void Send(std::string_view bytes) = 0;
  // Reads one line (without its CR LF) and records it.
  virtual std::string ReadLine() = 0;
  // Reads the DATA bytes up to and including the final "\r\n.\r\n".
  virtual std::string ReadData() = 0;
  // Runs the server side of a TLS handshake with the given PEM files.
  virtual void StartTls(const std::string& cert_file, const std::string& key_file) = 0;
  // True when the client closes the connection without sending anything more.
  virtual bool WaitClosed() = 0;
};

// A one-connection SMTP peer: it listens on `host` (a loopback address) at a
// free port, accepts one connection and runs `script` on its own thread.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSession&)>;

  explicit ScriptedPeer(Script script, std::string host = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  unsigned short port() const;
  // host:port (an IPv6 host in square brackets).
  std::string address() const;

  // Waits for the script to end (or for the accept to time out).
  void Join();
  // Whether a client connected at all.
  bool accepted();
  // Every line the script read, in order.
  std::vector<std::string> lines();
  // What went wrong in the script: a timeout, a closed connection, a failed
  // handshake. Empty when the script ran to its end.
  std::string failure();

  struct State;  // shared with the peer's thread

 private:
  std::shared_ptr<State> state_;
};

// A certificate authority in a temporary directory (removed with the object).
class TestAuthority {
 public:
  TestAuthority();  // throws std::runtime_error when openssl fails
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& dir() const { return dir_; }
  // The authority's certificate (PEM), for SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  struct Issued {
    std::string cert_file;
    std::string key_file;
  };
  // A server certificate with the given subjectAltName entries, such as
  // {"DNS:localhost", "IP:127.0.0.1"}.
  Issued Issue(const std::string& name, const std::vector<std::string>& alt_names);

 private:
  std::string dir_;
  std::string ca_file_;
  std::string ca_key_;
  int serial_ = 0;
};

// Standard base64 with padding, for scripting challenges and answers.
std::string Base64(std::string_view data);

// Script pieces of a typical server, for the peer's scripts.
// The greeting and the EHLO reply advertising `ext` (none: a one-line 250).
void Greet(PeerSession& s, const std::vector<std::string>& ext);
// The LOGIN exchange: both challenges asked, the login accepted.
void Login(PeerSession& s);
// MAIL and one RCPT accepted, DATA answered 354 and the message read (up to
// the final dot); what follows is the script's own.
std::string ReceiveMessage(PeerSession& s);
// MAIL, RCPT, DATA and QUIT, all accepted; then waits for the client to close.
void Deliver(PeerSession& s);

// True when a client is waiting in the queue of the listening socket `fd`
// (a test's acceptor.native_handle()); waits up to 100 ms for one.
bool ClientIsWaiting(int fd);

// True when the name "localhost" resolves to 127.0.0.1 here. A root without
// /etc/hosts (a bare container) resolves no name at all: the few tests whose
// point is a host name skip there with kNoLocalhost; every other test dials
// 127.0.0.1.
bool LocalhostResolves();
inline constexpr char kNoLocalhost[] =
    "the name localhost does not resolve on this machine (no /etc/hosts?)";

// Runs the coroutine that `make` returns on a fresh io_context on this thread
// until it ends, and returns its error.
Error RunToEnd(const std::function<boost::asio::awaitable<Error>()>& make);

}  // namespace platform::smtp::testing
