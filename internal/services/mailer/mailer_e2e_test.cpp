// The mail sender against a real SMTP server: Debian's aiosmtpd, run by
// tests/e2e/smtp_capture.py with STARTTLS and AUTH LOGIN, started here.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/services/env/testing/settings.hpp"
#include "internal/services/mailer/mailer.hpp"
#include "platform/core/base64.hpp"
#include "platform/smtp/testing/peer.hpp"

// Passed to posix_spawn, so that the child runs with this process's environment.
extern char** environ;

namespace quillmere::mailer {
namespace {

using platform::Error;
using platform::smtp::testing::RunToEnd;
using platform::smtp::testing::TestAuthority;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// smtp_capture.py as a child process: its stdin held open (closing it stops
// the server), its stdout read line by line.
class CaptureServer {
 public:
  explicit CaptureServer(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Without O_CLOEXEC the child would inherit its own copy of in[1], and closing in_ here would
    // no longer give it end of file on stdin. The copies that dup2 makes as descriptors 0 and 1
    // don't carry the flag, so these two stay open across the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv holds bare pointers into these strings, so the list must be complete before the
    // pointers are taken and must outlive the posix_spawn call.
    std::vector<std::string> argv_s = {QM_PYTHON3, QM_SMTP_CAPTURE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, QM_PYTHON3, &actions, nullptr, argv.data(), environ);
    // The child's two ends are closed here whether or not the spawn worked. While the parent held
    // out[1], ReadLine could not see end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // The port is known only once the server has printed it, so the constructor waits up to 20
    // seconds. From "PORT 40123" the text after the first five characters gives 40123.
    auto line = ReadLine(20000);
    if (!line || !line->starts_with("PORT "))
      throw std::runtime_error("capture server did not start");
    port_ = static_cast<unsigned short>(std::stoi(line->substr(5)));
  }

  ~CaptureServer() {
    ::close(in_);
    // Polls 100 times, 50 ms apart, so the server has about 5 seconds to end after its stdin
    // closes; after that it is killed. On both ways out the child is reaped and leaves no zombie.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::close(out_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  unsigned short port() const { return port_; }

  // The next line the server prints, or none within `ms`.
  std::optional<std::string> ReadLine(int ms) {
    // One deadline for the whole call: a line that arrives in several pieces doesn't get a new
    // `ms` for each piece.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      // Looked at before the clock, so a line already buffered is returned even when no time is
      // left. One read may bring several lines; those after the first wait in buf_ for later
      // calls.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the loop ends through the check of
      // `left`.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // At end of file an unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next accepted message, as the JSON object the server prints.
  std::optional<boost::json::object> NextMessage(int ms) {
    auto line = ReadLine(ms);
    if (!line) return std::nullopt;
    // A line that isn't JSON throws, so stray output fails the test and is not mistaken for
    // silence.
    return boost::json::parse(*line).as_object();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  unsigned short port_ = 0;
};

std::string DecodeBase64(std::string_view text) {
  // Bad input becomes a text that no expected message equals, so the comparison fails and shows
  // the reason.
  return platform::base64::Decode(text, platform::base64::LineEnds::kSkip).value_or("<bad base64>");
}

constexpr char kUser[] = "robot@quillmere.test";
// Cyrillic and spaces, so the test also shows that the password's bytes survive the login exchange
// unchanged.
constexpr char kPassword[] = "пароль с пробелом";

class AiosmtpdTest : public ::testing::Test {
 protected:
  // Runs once for the suite. SSL_CERT_FILE names the file OpenSSL reads its default trusted
  // certificates from, so it must be set before a send loads them.
  static void SetUpTestSuite() {
    ca_ = new TestAuthority();
    good_ = new TestAuthority::Issued(ca_->Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
    // Signed by the same authority as good_, so the name is the one thing that can make
    // verification fail.
    wrong_ = new TestAuthority::Issued(ca_->Issue("mail.example.org", {"DNS:mail.example.org"}));
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete wrong_;
    delete good_;
    delete ca_;
  }

  // The server gets the same user and password the mailer sends, so a test provokes a refusal by
  // passing Send another password.
  static std::vector<std::string> Args(const TestAuthority::Issued& cert) {
    return {"--cert", cert.cert_file, "--key",      cert.key_file,
            "--user", kUser,          "--password", kPassword};
  }

  static Error Send(unsigned short port, std::string password, std::string recipient,
                    std::string subject, std::string text) {
    auto m = Init(env::testing::Mail("127.0.0.1", std::to_string(port), kUser, password));
    return RunToEnd([&] { return m->Send(recipient, subject, text); });
  }

  static inline TestAuthority* ca_ = nullptr;
  static inline TestAuthority::Issued* good_ = nullptr;
  static inline TestAuthority::Issued* wrong_ = nullptr;
};

TEST_F(AiosmtpdTest, DeliversOverStartTlsWithLogin) {
  CaptureServer server(Args(*good_));
  Error err = Send(server.port(), kPassword, "admin@quillmere.test", "Ошибка на сайте quillmere.ru",
                   "Код: 500\r\nТекст: база данных недоступна\n.точка в начале строки");
  ASSERT_FALSE(err) << err.Text();
  auto msg = server.NextMessage(10000);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->at("mail_from").as_string(), kUser);
  ASSERT_EQ(msg->at("rcpt_tos").as_array().size(), 1u);
  EXPECT_EQ(msg->at("rcpt_tos").as_array()[0].as_string(), "admin@quillmere.test");
  EXPECT_EQ(msg->at("user").as_string(), kUser);
  EXPECT_EQ(msg->at("password").as_string(), kPassword);
  EXPECT_TRUE(msg->at("tls").as_bool());
  std::vector<std::string> options;
  for (const auto& o : msg->at("mail_options").as_array()) options.emplace_back(o.as_string());
  EXPECT_THAT(options, Contains("BODY=8BITMIME"));
  EXPECT_THAT(options, Contains("SMTPUTF8"));
  // The lone "\n" of the text arrives as "\r\n", and the last line gains a line end. The leading
  // dot arrives single, because the receiver takes off the second dot that SMTP requires on the
  // wire.
  EXPECT_EQ(DecodeBase64(msg->at("data").as_string()),
            "To: admin@quillmere.test\r\n"
            "From: robot@quillmere.test\r\n"
            "Subject: Ошибка на сайте quillmere.ru\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "\r\n"
            "Код: 500\r\nТекст: база данных недоступна\r\n.точка в начале строки\r\n");
}

TEST_F(AiosmtpdTest, WrongPasswordComesBackAsTheServersRefusal) {
  CaptureServer server(Args(*good_));
  Error err = Send(server.port(), "wrong", "admin@quillmere.test", "s", "t");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("535 "));
  // The send has already returned; this waits out 300 ms of silence to show that no message was
  // accepted.
  EXPECT_FALSE(server.NextMessage(300));
}

TEST_F(AiosmtpdTest, CertificateForAnotherNameStopsTheSend) {
  CaptureServer server(Args(*wrong_));
  Error err = Send(server.port(), kPassword, "admin@quillmere.test", "s", "t");
  EXPECT_THAT(err.Text(), HasSubstr("certificate verify failed"));
  EXPECT_FALSE(server.NextMessage(300));
}

TEST_F(AiosmtpdTest, AiosmtpdsOwnChallengesAreNotAnswered) {
  // aiosmtpd asks "User Name\0" by default: not a challenge the LOGIN
  // exchange knows, so the send is cancelled before the user name goes out.
  std::vector<std::string> args = Args(*good_);
  args.push_back("--stock-challenges");
  CaptureServer server(args);
  Error err = Send(server.port(), kPassword, "admin@quillmere.test", "s", "t");
  // The length is given because the text ends in a NUL, at which a plain C string would stop: 29
  // characters up to the blank after the colon, 9 for "user name" and 1 for the NUL make 39.
  EXPECT_EQ(err.Text(), std::string("unexpected server challenge: user name\0", 39));
  EXPECT_FALSE(server.NextMessage(300));
}

}  // namespace
}  // namespace quillmere::mailer
