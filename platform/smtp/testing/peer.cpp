// For tests: a scripted SMTP peer on loopback, and a certificate authority
// made at run time.

#include "platform/smtp/testing/peer.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/core/base64.hpp"

namespace platform::smtp::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Plays a scripted SMTP server on a loopback port from a background thread, and makes throwaway
// certificates by running the openssl tool. The ScriptedPeer constructor listens before it starts
// the thread, which accepts one connection, hands the script a Session and keeps the text of an
// exception as the failure. What the script read and how it failed live in State, so a test calls
// Join before it reads the final values. The free functions at the end are replies for scripts and
// helpers for the test's own side.
constexpr int kWaitMs = 10000;

// Waits until `fd` is readable; false on time-out.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  // A hang-up or socket error also makes the result positive; the read that follows then reports
  // it.
  return r > 0;
}

}  // namespace

struct ScriptedPeer::State {
  // Never run: the sockets need it to exist, but this peer makes blocking calls on its own thread.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;
  unsigned short port = 0;
  std::thread thread;
  // Guards accepted, lines and failure, which both threads touch. The host and port are set before
  // the thread starts and need no lock.
  std::mutex mu;
  bool accepted = false;
  std::vector<std::string> lines;
  std::string failure;

  void Record(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

namespace {

class Session final : public PeerSession {
 public:
  Session(tcp::socket socket, ScriptedPeer::State& state)
      : socket_(std::move(socket)), state_(state) {}

  void Reply(std::string_view line) override {
    std::string out(line);
    out += "\r\n";
    Send(out);
  }

  void Send(std::string_view bytes) override {
    boost::system::error_code ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(bytes), ec);
    } else {
      asio::write(socket_, asio::buffer(bytes), ec);
    }
    if (ec) throw std::runtime_error("peer: write: " + ec.message());
  }

  std::string ReadLine() override {
    // One read may bring several lines, or part of one; what follows the newline stays in buf_ for
    // the next call.
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) ReadMore();
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    state_.Record(line);
    return line;
  }

  // The message becomes a single entry in the recorded lines, terminator included. An empty
  // message still matches, since DotStuff encodes it as CR LF, dot, CR LF.
  std::string ReadData() override {
    static constexpr std::string_view kEnd = "\r\n.\r\n";
    std::size_t end;
    while ((end = buf_.find(kEnd)) == std::string::npos) ReadMore();
    std::string data = buf_.substr(0, end + kEnd.size());
    buf_.erase(0, end + kEnd.size());
    state_.Record(data);
    return data;
  }

  void StartTls(const std::string& cert_file, const std::string& key_file) override {
    ctx_.emplace(ssl::context::tls_server);
    ctx_->use_certificate_chain_file(cert_file);
    ctx_->use_private_key_file(key_file, ssl::context::pem);
    tls_.emplace(socket_, *ctx_);
    boost::system::error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    if (ec) throw std::runtime_error("peer: TLS handshake: " + ec.message());
  }

  bool WaitClosed() override {
    try {
      while (true) {
        // Bytes left over from an earlier read count as something more sent, and are recorded so
        // that a test can see them.
        if (!buf_.empty()) {
          state_.Record(buf_);
          return false;
        }
        ReadMore();
      }
    } catch (const Closed&) {
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // Ends the TCP connection directly, without a TLS close_notify.
  void Close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  struct Closed : std::runtime_error {
    Closed() : std::runtime_error("peer: the client closed the connection") {}
  };

  void ReadMore() {
    // OpenSSL may already hold decrypted bytes that poll cannot see on the descriptor. After 4096
    // bytes of a 10000-byte record are read, 5904 are pending; waiting on the socket could then
    // time out.
    bool pending = tls_ && SSL_pending(tls_->native_handle()) > 0;
    if (!pending && !WaitReadable(socket_.native_handle(), kWaitMs)) {
      throw std::runtime_error("peer: the client sent nothing for " +
                               std::to_string(kWaitMs / 1000) + " s");
    }
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t n = tls_ ? tls_->read_some(asio::buffer(chunk), ec)
                         : socket_.read_some(asio::buffer(chunk), ec);
    // A client may leave by an orderly close, by dropping TCP under TLS without close_notify, or
    // by a reset; all three count as closed.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      throw Closed();
    }
    if (ec) throw std::runtime_error("peer: read: " + ec.message());
    buf_.append(chunk, n);
  }

  tcp::socket socket_;
  ScriptedPeer::State& state_;
  std::optional<ssl::context> ctx_;
  // Refers to socket_ rather than owning it, so it is declared after it and destroyed first. Once
  // set, reads and writes go through TLS.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
};

}  // namespace

ScriptedPeer::ScriptedPeer(Script script, std::string host) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.host = host;
  // Port 0 lets the system choose a free one, which local_endpoint reports after the bind.
  tcp::endpoint ep(asio::ip::make_address(host), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // The thread holds a plain reference to the state; the join in the destructor keeps that state
  // alive long enough.
  s.thread = std::thread([&s, script = std::move(script)] {
    try {
      if (!WaitReadable(s.acceptor.native_handle(), kWaitMs)) {
        throw std::runtime_error("peer: no client connected");
      }
      tcp::socket socket(s.io);
      s.acceptor.accept(socket);
      socket.set_option(tcp::no_delay(true));
      {
        std::lock_guard lock(s.mu);
        s.accepted = true;
      }
      Session session(std::move(socket), s);
      try {
        script(session);
      } catch (...) {
        // Closes before the failure is stored, so a client still waiting for a reply sees the
        // connection end.
        session.Close();
        throw;
      }
      session.Close();
    } catch (const std::exception& e) {
      std::lock_guard lock(s.mu);
      s.failure = e.what();
    }
  });
}

// May block until the script ends, or for ten seconds when no client ever connects.
ScriptedPeer::~ScriptedPeer() { Join(); }

unsigned short ScriptedPeer::port() const { return state_->port; }

std::string ScriptedPeer::address() const {
  // A colon marks an IPv6 host: "::1" with port 2525 gives "[::1]:2525".
  if (state_->host.find(':') != std::string::npos) {
    return "[" + state_->host + "]:" + std::to_string(state_->port);
  }
  return state_->host + ":" + std::to_string(state_->port);
}

void ScriptedPeer::Join() {
  // The check makes a second call harmless, as when a test joins and the destructor joins again.
  if (state_->thread.joinable()) state_->thread.join();
}

bool ScriptedPeer::accepted() {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::vector<std::string> ScriptedPeer::lines() {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::string ScriptedPeer::failure() {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

namespace {

// The command goes through the shell, so callers pass paths and names through Quote. Output is
// discarded; the exception carries just the command.
void Run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A quote inside the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

TestAuthority::TestAuthority() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-smtp-ca.XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the mutable buffer, copied to dir_ afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  ca_key_ = dir_ + "/ca.key";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Quillmere test authority'"
      " -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
      " -keyout " +
      Quote(ca_key_) + " -out " + Quote(ca_file_));
}

TestAuthority::~TestAuthority() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestAuthority::Issued TestAuthority::Issue(const std::string& name,
                                           const std::vector<std::string>& alt_names) {
  // The counter keeps certificates apart: the first call writes server1 files and uses serial
  // number 2, the second server2 and 3.
  std::string base = dir_ + "/server" + std::to_string(++serial_);
  {
    // The enclosing block closes the stream, so the extensions are on disk before openssl reads
    // them.
    std::ofstream ext(base + ".ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    if (!alt_names.empty()) {
      ext << "subjectAltName=";
      for (std::size_t i = 0; i < alt_names.size(); ++i) ext << (i ? "," : "") << alt_names[i];
      ext << "\n";
    }
  }
  Issued out{base + ".pem", base + ".key"};
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " +
      Quote("/CN=" + name) + " -keyout " + Quote(out.key_file) + " -out " + Quote(base + ".csr"));
  Run("openssl x509 -req -days 2 -set_serial " + std::to_string(serial_ + 1) + " -in " +
      Quote(base + ".csr") + " -CA " + Quote(ca_file_) + " -CAkey " + Quote(ca_key_) +
      " -extfile " + Quote(base + ".ext") + " -out " + Quote(out.cert_file));
  return out;
}

std::string Base64(std::string_view data) { return base64::Encode(data); }

void Greet(PeerSession& s, const std::vector<std::string>& ext) {
  s.Reply("220 peer.test ESMTP ready");
  s.ReadLine();  // EHLO
  if (ext.empty()) {
    s.Reply("250 peer.test");
    return;
  }
  s.Reply("250-peer.test greets localhost");
  for (std::size_t i = 0; i < ext.size(); ++i) {
    // A hyphen after the code announces another line and a space marks the last, so with two
    // extensions the first gets "250-" and the second "250 ".
    s.Reply((i + 1 < ext.size() ? "250-" : "250 ") + ext[i]);
  }
}

// The lines read are recorded but not checked, so whatever the client sends is accepted.
void Login(PeerSession& s) {
  s.ReadLine();  // AUTH LOGIN
  s.Reply("334 VXNlcm5hbWU6");
  s.ReadLine();
  s.Reply("334 UGFzc3dvcmQ6");
  s.ReadLine();
  s.Reply("235 2.7.0 Authentication successful");
}

// Expects exactly one recipient: the replies go by position, so a second RCPT would be answered
// with 354.
std::string ReceiveMessage(PeerSession& s) {
  s.ReadLine();
  s.Reply("250 2.1.0 Ok");
  s.ReadLine();
  s.Reply("250 2.1.5 Ok");
  s.ReadLine();
  s.Reply("354 End data with <CR><LF>.<CR><LF>");
  return s.ReadData();
}

void Deliver(PeerSession& s) {
  ReceiveMessage(s);
  s.Reply("250 2.0.0 Ok: queued");
  s.ReadLine();
  s.Reply("221 2.0.0 Bye");
  // The result is dropped; bytes sent after QUIT show up in the recorded lines instead.
  s.WaitClosed();
}

bool ClientIsWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A listening socket turns readable when a connection can be accepted; polling leaves it in the
  // queue.
  return ::poll(&p, 1, 100) > 0;
}

Error RunToEnd(const std::function<boost::asio::awaitable<Error>()>& make) {
  asio::io_context io(1);  // as the HTTP server runs each of its threads
  // Stays the answer if the context runs out of work before the coroutine completes.
  Error result(std::string("did not finish"));
  asio::co_spawn(io, make(), [&](std::exception_ptr ep, Error e) {
    result = ep ? Error(std::string("exception escaped the coroutine")) : e;
  });
  io.run();
  return result;
}

bool LocalhostResolves() {
  addrinfo hints{};
  // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace platform::smtp::testing
