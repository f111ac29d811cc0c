/*
 * Runs the mail client against scripted servers on loopback and compares the lines each server
 * read, and the error the send returned, with exact expected text. A test gives a ScriptedPeer its
 * half of the conversation, starts a send that blocks the test until it ends, joins the peer and
 * then looks at what the peer and the FakeAuth recorded. The script must read and reply in the
 * client's own order, because each side waits for the other. Further groups cover the time limits,
 * the Slots queue shared by several threads, and STARTTLS with certificates issued during the run.
 */
#include "platform/smtp/smtp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "platform/smtp/testing/peer.hpp"

namespace platform::smtp {
namespace {

using testing::Deliver;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Greet;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kNoLocalhost;
using testing::LocalhostResolves;
using testing::Login;
using testing::PeerSession;
using testing::ReceiveMessage;
using testing::RunToEnd;
using testing::ScriptedPeer;
using testing::TestAuthority;
using ::testing::UnorderedElementsAre;

// The expected protocol lines below spell these two addresses out, so a change here has to be made
// there as well.
constexpr char kFrom[] = "robot@example.org";
constexpr char kTo[] = "admin@example.org";

// An authentication object that plays back answers and records its calls.
class FakeAuth final : public Auth {
 public:
  // Returned by each Start call. Without an initial response the client sends a bare "AUTH LOGIN"
  // and waits for the first challenge.
  Result<AuthStart> start = AuthStart{"LOGIN", std::nullopt};
  // Used up from the front, one for each challenge; a failed Result in the queue makes Next fail
  // at that point.
  std::deque<Result<std::optional<std::string>>> answers;

  // One copy per Start call. Tests read an empty list as proof that authentication was never
  // begun.
  std::vector<ServerInfo> infos;
  // The decoded server text and the `more` flag of each Next call, in order.
  std::vector<std::pair<std::string, bool>> calls;

  // Records the call before answering, so a Start set to fail still leaves its entry in infos.
  Result<AuthStart> Start(const ServerInfo& info) override {
    infos.push_back(info);
    return start;
  }

  Result<std::optional<std::string>> Next(std::string_view from_server, bool more) override {
    calls.emplace_back(std::string(from_server), more);
    // The closing call (`more` false) takes nothing from the queue. An empty queue is not an error
    // either: the result is a success that holds no answer.
    if (!more || answers.empty()) return std::nullopt;
    // Copied before the pop, which destroys the element that front() refers to.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }

  // The user name is queued before the password, because LOGIN asks for them in that order and
  // Next does not look at the challenge text.
  static FakeAuth Login(std::string user, std::string password) {
    FakeAuth a;
    a.answers.push_back(std::optional<std::string>(std::move(user)));
    a.answers.push_back(std::optional<std::string>(std::move(password)));
    return a;
  }
};

// Uses the default Limits, the shortest of which is 5 s; tests that wait for a limit to expire
// pass their own. SendMail takes its strings by value, so the coroutine owns copies of what the
// lambda refers to.
Error Send(const std::string& address, Auth* auth, std::string msg,
           std::vector<std::string> to = {kTo}, std::string from = kFrom) {
  return RunToEnd([&] { return SendMail(address, auth, from, to, msg); });
}

TEST(SendMail, RunsTheWholeConversationWithLoginAndExtensions) {
  struct Case {
    std::vector<std::string> ext;
    std::string mail;
  };
  // The parameters of MAIL FROM keep a fixed order, BODY before SMTPUTF8, whatever order the
  // server advertises: the fourth case lists SMTPUTF8 first and still expects BODY=8BITMIME in
  // front. PIPELINING and SIZE add nothing to the command.
  const Case cases[] = {
      {{"AUTH LOGIN PLAIN"}, "MAIL FROM:<robot@example.org>"},
      {{"AUTH LOGIN", "8BITMIME"}, "MAIL FROM:<robot@example.org> BODY=8BITMIME"},
      {{"SMTPUTF8", "AUTH LOGIN"}, "MAIL FROM:<robot@example.org> SMTPUTF8"},
      {{"PIPELINING", "SMTPUTF8", "SIZE 10240000", "8BITMIME", "AUTH PLAIN LOGIN"},
       "MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8"},
      // Extension keywords are case-insensitive.
      {{"auth LOGIN", "8bitmime", "smtputf8"},
       "MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail);
    // The script refers to `c` and runs beside the client, so the peer has to be joined before the
    // loop moves on.
    ScriptedPeer peer([&](PeerSession& s) {
      Greet(s, c.ext);
      Login(s);
      Deliver(s);
    });
    FakeAuth auth = FakeAuth::Login("robot", "s3cret");
    Error err = Send(peer.address(), &auth, "Subject: hi\r\n\r\nbody\r\n");
    // Join comes before the peer's records are read, since the script may still be finishing when
    // the client returns.
    peer.Join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(peer.failure(), "");
    // The answers travel as base64: "robot" becomes cm9ib3Q= and "s3cret" becomes czNjcmV0. The
    // message counts as one entry, with its closing dot line, so a full conversation with LOGIN
    // gives nine entries.
    EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "AUTH LOGIN", "cm9ib3Q=", "czNjcmV0",
                                          c.mail, "RCPT TO:<admin@example.org>", "DATA",
                                          "Subject: hi\r\n\r\nbody\r\n.\r\n", "QUIT"));
    ASSERT_EQ(auth.infos.size(), 1u);
    // The host without its port, although the address handed to Send has one.
    EXPECT_EQ(auth.infos[0].name, "127.0.0.1");
    EXPECT_FALSE(auth.infos[0].tls);
    // Next sees challenges already decoded, and the success text without its code 235.
    EXPECT_THAT(auth.calls, ElementsAre(std::pair<std::string, bool>{"Username:", true},
                                        std::pair<std::string, bool>{"Password:", true},
                                        std::pair<std::string, bool>{
                                            "2.7.0 Authentication successful", false}));
  }
}

TEST(SendMail, PassesAdvertisedMechanismsAndInitialResponse) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"AUTH PLAIN LOGIN XOAUTH2"});
    // Takes the AUTH line. With an initial response the mechanism finishes in one round, so the
    // script answers 235 at once and sends no challenge.
    s.ReadLine();
    s.Reply("235 2.7.0 ok");
    Deliver(s);
  });
  FakeAuth auth;
  // The length is given because the text holds zero bytes; built from the literal alone, the
  // string would end at the first one and be empty.
  auth.start = AuthStart{"PLAIN", std::string("\0u\0p", 4)};
  Error err = Send(peer.address(), &auth, "x");
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(auth.infos.size(), 1u);
  // The keyword AUTH itself is not part of the list, and the server's order is kept.
  EXPECT_THAT(auth.infos[0].auth, ElementsAre("PLAIN", "LOGIN", "XOAUTH2"));
  // Entry 0 is the EHLO. The four bytes 00 75 00 70 encode to AHUAcA==, on the same line as the
  // mechanism.
  EXPECT_EQ(peer.lines().at(1), "AUTH PLAIN AHUAcA==");
}

TEST(SendMail, CarriesTheMessageWithUniformLineEndsAndDoubledDots) {
  struct Case {
    std::string msg, wire;
  };
  // A bare LF becomes CR LF while an existing CR LF stays single. A dot is added only at the start
  // of a line: ".first" goes out as "..first" and a lone "." as "..", so it can't be taken for the
  // end of the message. A last line without an end gets one before the closing dot, which is why
  // even the empty message sends "\r\n" first. UTF-8 text passes unchanged.
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {".first\n..second\r\n.\nlast", "..first\r\n...second\r\n..\r\nlast\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {"Тема: Ошибка\nКод: 500", "Тема: Ошибка\r\nКод: 500\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([](PeerSession& s) {
      Greet(s, {"8BITMIME"});
      Deliver(s);
    });
    Error err = Send(peer.address(), nullptr, c.msg);
    peer.Join();
    EXPECT_FALSE(err) << err.Text();
    // Without authentication the message is entry 4, after EHLO, MAIL, RCPT and DATA.
    EXPECT_EQ(peer.lines().at(4), c.wire) << c.msg;
  }
}

TEST(SendMail, FallsBackToHeloAndSendsWithoutAuthentication) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Reply("220 old.test SMTP");
    s.ReadLine();
    // Refusing EHLO makes the client try HELO on the same connection instead of giving up.
    s.Reply("502 5.5.2 Error: command not recognized");
    s.ReadLine();
    s.Reply("250 old.test");
    Deliver(s);
  });
  FakeAuth auth = FakeAuth::Login("u", "p");
  Error err = Send(peer.address(), &auth, "hello\n");
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<robot@example.org>",
                          "RCPT TO:<admin@example.org>", "DATA", "hello\r\n.\r\n", "QUIT"));
  // The auth object was supplied but not consulted, and the send still succeeded. After HELO there
  // is no extension list to look for AUTH in, unlike the "no auth advertised" case below, where
  // EHLO succeeded and the send fails.
  EXPECT_THAT(auth.infos, IsEmpty());
}

TEST(SendMail, SendsWithoutAuthObjectEvenWhenAuthIsMissing) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"SIZE 100"});
    Deliver(s);
  });
  Error err = Send(peer.address(), nullptr, "x");
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  // With a null auth, MAIL follows EHLO directly, and the advertised SIZE adds no parameter to it.
  EXPECT_EQ(peer.lines().at(1), "MAIL FROM:<robot@example.org>");
}

TEST(SendMail, AcceptsEveryRecipientCodeFrom250To259) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {});
    s.ReadLine();
    s.Reply("250 ok");
    s.ReadLine();
    // Each recipient gets its own RCPT command and reply. The codes 251 and 259 are used here to
    // show that acceptance is not tied to 250 alone.
    s.Reply("251 2.1.5 User not local; will forward");
    s.ReadLine();
    s.Reply("259 odd but fine");
    s.ReadLine();
    s.Reply("354 go");
    s.ReadData();
    s.Reply("250 ok");
    s.ReadLine();
    s.Reply("221 bye");
  });
  // The second address must still be offered after the first was answered with 251.
  Error err = Send(peer.address(), nullptr, "x", {"a@x", "b@x"});
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(peer.lines(), ::testing::Contains("RCPT TO:<b@x>"));
}

// A refused step: the script, the error the send ends with and the lines the
// server saw.
struct Refusal {
  std::string name;
  std::function<void(PeerSession&)> script;
  std::string error;
  // Compared as a whole, so it also shows that the client sent nothing further after the refusal.
  std::vector<std::string> lines;
  // False for scripts that advertise no AUTH: with an auth object those sends would end with
  // kNoAuthError before reaching the step under test.
  bool with_auth = true;
};

TEST(SendMail, EndsWithTheServersReplyWhenAStepIsRefused) {
  // What a completed login for user "u" and password "p" leaves behind; dQ== and cA== are their
  // base64 forms.
  const std::vector<std::string> kLogin = {"EHLO localhost", "AUTH LOGIN", "dQ==", "cA=="};
  auto after_login = [&](std::vector<std::string> more) {
    std::vector<std::string> all = kLogin;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Two endings show in the expected lines. A failure during authentication is followed by "*",
  // which cancels the exchange, and then QUIT. A refusal at the other steps closes the connection
  // without QUIT.
  const std::vector<Refusal> cases = {
      {"greeting",
       [](PeerSession& s) {
         s.Reply("554 5.3.2 Service unavailable");
         s.WaitClosed();
       },
       "554 5.3.2 Service unavailable",
       {}},
      {"helo after ehlo",
       [](PeerSession& s) {
         s.Reply("220 x");
         s.ReadLine();
         s.Reply("500 what");
         s.ReadLine();
         s.Reply("501 5.5.4 Syntax: HELO hostname");
         s.WaitClosed();
       },
       "501 5.5.4 Syntax: HELO hostname",
       {"EHLO localhost", "HELO localhost"}},
      {"no auth advertised",
       [](PeerSession& s) {
         Greet(s, {"8BITMIME"});
         s.WaitClosed();
       },
       std::string(kNoAuthError),
       {"EHLO localhost"}},
      {"login refused",
       [](PeerSession& s) {
         Greet(s, {"AUTH LOGIN"});
         s.ReadLine();
         s.Reply("334 VXNlcm5hbWU6");
         s.ReadLine();
         s.Reply("334 UGFzc3dvcmQ6");
         s.ReadLine();
         // This first refusal is what the caller gets. The replies to "*" and QUIT that follow
         // must still be scripted, because the client waits for them, but they don't replace the
         // error.
         s.Reply("535 5.7.8 Authentication failed");
         s.ReadLine();
         s.Reply("501 5.7.0 Auth aborted");
         s.ReadLine();
         s.Reply("221 bye");
         s.WaitClosed();
       },
       "535 5.7.8 Authentication failed", after_login({"*", "QUIT"})},
      {"mechanism refused",
       [](PeerSession& s) {
         Greet(s, {"AUTH PLAIN"});
         s.ReadLine();
         s.Reply("504 5.5.4 Unrecognized authentication type");
         s.ReadLine();
         s.Reply("501 no");
         s.ReadLine();
         s.Reply("221 bye");
       },
       "504 5.5.4 Unrecognized authentication type",
       {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
      {"challenge not base64",
       [](PeerSession& s) {
         Greet(s, {"AUTH LOGIN"});
         s.ReadLine();
         // The text is indexed from zero: "not" fills bytes 0 to 2 and the space at byte 3 is the
         // first character outside the base64 alphabet.
         s.Reply("334 not base64!");
         s.ReadLine();
         s.Reply("501 no");
         s.ReadLine();
         s.Reply("221 bye");
       },
       "smtp: illegal base64 data at input byte 3",
       {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
      {"multi-line refusal",
       [](PeerSession& s) {
         Greet(s, {"AUTH LOGIN"});
         Login(s);
         s.ReadLine();
         // The error shows the code once at the front. The following line loses its "553 " and is
         // joined with a newline, so the enhanced code 5.7.1 appears on both lines.
         s.Reply("553-5.7.1 Sender address rejected:");
         s.Reply("553 5.7.1 not owned by user");
         s.WaitClosed();
       },
       "553 5.7.1 Sender address rejected:\n5.7.1 not owned by user",
       after_login({"MAIL FROM:<robot@example.org>"})},
      {"recipient refused",
       [](PeerSession& s) {
         Greet(s, {"AUTH LOGIN"});
         Login(s);
         s.ReadLine();
         s.Reply("250 ok");
         s.ReadLine();
         s.Reply("550 5.1.1 <admin@example.org>: Recipient address rejected");
         s.WaitClosed();
       },
       "550 5.1.1 <admin@example.org>: Recipient address rejected",
       after_login({"MAIL FROM:<robot@example.org>", "RCPT TO:<admin@example.org>"})},
      {"data refused",
       [](PeerSession& s) {
         Greet(s, {});
         s.ReadLine();
         s.Reply("250 ok");
         s.ReadLine();
         s.Reply("250 ok");
         s.ReadLine();
         s.Reply("554 5.5.1 Error: no valid recipients");
         s.WaitClosed();
       },
       "554 5.5.1 Error: no valid recipients",
       {"EHLO localhost", "MAIL FROM:<robot@example.org>", "RCPT TO:<admin@example.org>", "DATA"},
       false},
      {"message refused",
       [](PeerSession& s) {
         Greet(s, {});
         ReceiveMessage(s);
         s.Reply("552 5.3.4 Message size exceeds fixed limit");
         s.WaitClosed();
       },
       "552 5.3.4 Message size exceeds fixed limit",
       {"EHLO localhost", "MAIL FROM:<robot@example.org>", "RCPT TO:<admin@example.org>", "DATA",
        "m\r\n.\r\n"},
       false},
      {"quit not 221",
       [](PeerSession& s) {
         Greet(s, {});
         ReceiveMessage(s);
         s.Reply("250 queued");
         s.ReadLine();
         // The message was already accepted with 250, yet the send reports an error, so an error
         // does not prove that nothing was queued.
         s.Reply("500 5.5.2 what?");
       },
       "500 5.5.2 what?",
       {"EHLO localhost", "MAIL FROM:<robot@example.org>", "RCPT TO:<admin@example.org>", "DATA",
        "m\r\n.\r\n", "QUIT"},
       false},
      {"malformed reply",
       [](PeerSession& s) {
         // There is no three-digit code at the start, so the line is quoted whole in the error.
         s.Reply("hello there");
         s.WaitClosed();
       },
       "smtp: malformed reply: hello there",
       {}},
      {"endless multi-line reply",
       [](PeerSession& s) {
         s.Reply("220 peer.test ESMTP");
         s.ReadLine();
         std::string lines;
         // Each line is 66 bytes (4 + 60 + 2), about 132,000 in total, and each has the hyphen
         // that promises another line. The reply therefore never completes, and its length is what
         // ends the send.
         for (int i = 0; i < 2000; ++i) lines += "250-" + std::string(60, 'x') + "\r\n";
         s.Send(lines);
         s.WaitClosed();
       },
       "smtp: reply too long",
       {"EHLO localhost"}},
      {"connection dropped",
       [](PeerSession& s) {
         Greet(s, {"AUTH LOGIN"});
         // The script returns after reading AUTH, which closes the connection while the client
         // waits for a reply.
         s.ReadLine();
       },
       "smtp: read: End of file",
       {"EHLO localhost", "AUTH LOGIN"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    FakeAuth auth = FakeAuth::Login("u", "p");
    Error err = Send(peer.address(), c.with_auth ? &auth : nullptr, "m");
    peer.Join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // Also confirms that scripts ending in WaitClosed saw the client hang up.
    EXPECT_EQ(peer.failure(), "");
    EXPECT_THAT(peer.lines(), ElementsAreArray(c.lines));
  }
}

TEST(SendMail, AuthErrorsCancelTheExchange) {
  // Start fails: QUIT goes out and no AUTH command.
  {
    ScriptedPeer peer([](PeerSession& s) {
      Greet(s, {"AUTH LOGIN"});
      // Reads the QUIT; there is no "*" here because no AUTH command has opened an exchange.
      s.ReadLine();
      s.Reply("221 bye");
      s.WaitClosed();
    });
    FakeAuth auth;
    // The error reaches the caller with its text unchanged and no "smtp:" prefix.
    auth.start = Fail(Error("refused to start"));
    Error err = Send(peer.address(), &auth, "m");
    peer.Join();
    EXPECT_EQ(err.Text(), "refused to start");
    EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "QUIT"));
  }
  // Next fails on the second challenge: "*", then QUIT.
  {
    ScriptedPeer peer([](PeerSession& s) {
      Greet(s, {"AUTH LOGIN"});
      s.ReadLine();
      s.Reply("334 VXNlcm5hbWU6");
      s.ReadLine();
      s.Reply("334 V2hvIGFyZSB5b3U/");
      s.ReadLine();
      s.Reply("501 5.7.0 cancelled");
      s.ReadLine();
      s.Reply("221 bye");
      s.WaitClosed();
    });
    FakeAuth auth;
    auth.answers.push_back(std::optional<std::string>("u"));
    // Popped on the second challenge, after "u" has answered the first.
    auth.answers.push_back(Fail(Error("no answer to that")));
    Error err = Send(peer.address(), &auth, "m");
    peer.Join();
    EXPECT_EQ(err.Text(), "no answer to that");
    EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "AUTH LOGIN", "dQ==", "*", "QUIT"));
    // The failing challenge is the last recorded call: after the cancelled exchange, Next is not
    // called again for the server's 501.
    EXPECT_EQ(auth.calls.back().first, "Who are you?");
  }
}

TEST(SendMail, RefusesLineBreaksInAddressesBeforeConnecting) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Listens without ever accepting. The kernel would still queue an incoming connection, so any
  // attempt to connect leaves a trace for the check at the end.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  struct Case {
    std::string from;
    std::vector<std::string> to;
  };
  // Covers CR LF, a lone LF and a lone CR, in the sender and in recipients. In the second case the
  // first recipient is fine, so each entry of the list has to be examined.
  const Case cases[] = {
      {"robot@example.org\r\nRCPT TO:<evil@example.org>", {kTo}},
      {"robot@example.org", {kTo, "admin@example.org\nDATA"}},
      {"robot\r@example.org", {}},
      {kFrom, {"\n"}},
  };
  for (const Case& c : cases) {
    Error err = Send(address, nullptr, "m", c.to, c.from);
    EXPECT_EQ(err.Text(), kLineError) << c.from;
  }
  // One check after the loop serves the four cases, because a connection made by any of them would
  // still be queued.
  EXPECT_FALSE(platform::smtp::testing::ClientIsWaiting(acceptor.native_handle()));
}

TEST(SendMail, ReportsAddressAndConnectionFailures) {
  namespace asio = boost::asio;
  unsigned short closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor closes at the end of this block, leaving a port number that nobody listens on,
    // so the connect below is refused at once.
    closed_port = a.local_endpoint().port();
  }
  Error refused = Send("127.0.0.1:" + std::to_string(closed_port), nullptr, "m");
  EXPECT_THAT(refused.Text(), HasSubstr("smtp: dial 127.0.0.1:"));
  EXPECT_THAT(refused.Text(), HasSubstr("refused"));
  // These two fail on the form of the address. The IPv6 host without brackets is rejected because
  // its own colons can't be told from the one before the port.
  EXPECT_EQ(Send("mail.example.org", nullptr, "m").Text(),
            "smtp: address mail.example.org: missing port in address");
  EXPECT_EQ(Send("::1:25", nullptr, "m").Text(),
            "smtp: address ::1:25: too many colons in address");
}

TEST(SendMail, ReachesAnIpv6HostInBrackets) {
  // Held by pointer so that construction can sit inside the try block while the peer outlives it.
  std::unique_ptr<ScriptedPeer> peer;
  try {
    peer = std::make_unique<ScriptedPeer>(
        [](PeerSession& s) {
          Greet(s, {"AUTH LOGIN"});
          Login(s);
          Deliver(s);
        },
        "::1");
  } catch (const std::exception& e) {
    // A machine without an IPv6 loopback skips the test instead of failing it.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  FakeAuth auth = FakeAuth::Login("u", "p");
  Error err = Send(peer->address(), &auth, "m");
  peer->Join();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(auth.infos.size(), 1u);
  // The brackets belong to the address notation and are gone from the name the mechanism sees.
  EXPECT_EQ(auth.infos[0].name, "::1");
}

// The strings are taken by value because the coroutine body starts only once the io_context runs,
// when the caller's temporaries are gone. `finished` must outlive that run.
boost::asio::awaitable<void> SendAndRecord(std::string address, std::string name,
                                           std::vector<std::string>* finished) {
  std::vector<std::string> to{std::string(kTo)};
  Error e = co_await SendMail(address, nullptr, std::string(kFrom), to, std::string("m"));
  // A success adds the bare name and a failure adds "first: " with the error text, so the final
  // comparison shows the reason too.
  finished->push_back(name + (e ? ": " + e.Text() : ""));
}

TEST(SendMail, NeverBlocksTheThreadOfItsExecutor) {
  // Both sends run on one thread. The first server holds back its greeting
  // until the second server has its message: that only works when a waiting
  // send leaves the thread to the other one, so both must succeed. (Which
  // one records its end first is a race of the last replies, not asserted.)
  std::promise<void> second_done;
  std::shared_future<void> second_done_f = second_done.get_future().share();
  ScriptedPeer first([&](PeerSession& s) {
    // The wait is bounded so that a client that blocks its thread gives a failed test and not a
    // hang.
    if (second_done_f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("the second send never arrived");
    }
    Greet(s, {});
    Deliver(s);
  });
  ScriptedPeer second([&](PeerSession& s) {
    Greet(s, {});
    ReceiveMessage(s);
    // Signalled before the 250 goes out, so the second send is still open when the first server
    // starts to talk.
    second_done.set_value();
    s.Reply("250 ok");
    s.ReadLine();
    s.Reply("221 bye");
  });
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::string> finished;
  asio::co_spawn(io, SendAndRecord(first.address(), "first", &finished), asio::detached);
  asio::co_spawn(io, SendAndRecord(second.address(), "second", &finished), asio::detached);
  // Returns when both sends have ended; nothing moves before this call, as spawning only queues
  // the coroutines.
  io.run();
  first.Join();
  second.Join();
  EXPECT_THAT(finished, UnorderedElementsAre("second", "first"));
}

// ---------------------------------------------------------------------------
// Time limits

using std::chrono::milliseconds;

// The counterpart of Send for chosen limits, with a fixed message and a single recipient.
Error SendWithin(const std::string& address, const Limits& limits, Auth* auth = nullptr) {
  return RunToEnd([&] { return SendMail(address, auth, kFrom, {kTo}, "m", limits); });
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SendMailLimits, DefaultsAreTheNamedLimits) {
  Limits l;
  // Written as plain numbers and not through the constants, so that a changed default shows up
  // here.
  EXPECT_EQ(l.connect, std::chrono::seconds(5));
  EXPECT_EQ(l.reply, std::chrono::seconds(10));
  EXPECT_EQ(l.conversation, std::chrono::seconds(30));
  EXPECT_EQ(kMaxConversations, 4u);
}

TEST(SendMailLimits, AServerThatStopsAnsweringEndsTheSendAfterTheLimit) {
  struct Case {
    std::string name;
    ScriptedPeer::Script script;
    Limits limits;
    std::string error;
    // The lower bound sits a little under the expected limit, 0.25 s for 300 ms. The upper bound
    // of 2 s stays below the 5 s conversation limit, so a send ended by the wrong limit fails on
    // time as well as on text.
    double at_least, at_most;  // seconds
  };
  // In order: connect, reply, conversation. The reply limit is by far the shortest, so it is the
  // one that expires.
  const Limits reply_300{milliseconds(2000), milliseconds(300), milliseconds(5000)};
  const std::vector<Case> cases = {
      {"never greets", [](PeerSession& s) { s.WaitClosed(); }, reply_300,
       "smtp: no reply within 300 ms", 0.25, 2.0},
      {"silent after EHLO",
       [](PeerSession& s) {
         s.Reply("220 peer.test ESMTP");
         s.ReadLine();
         s.WaitClosed();
       },
       reply_300, "smtp: no reply within 300 ms", 0.25, 2.0},
      {"half a multi-line reply",
       [](PeerSession& s) {
         s.Reply("220 peer.test ESMTP");
         s.ReadLine();
         // The hyphen announces more lines, so the client keeps waiting. Lines that have already
         // arrived do not complete the reply.
         s.Reply("250-peer.test");
         s.Reply("250-8BITMIME");
         s.WaitClosed();
       },
       reply_300, "smtp: no reply within 300 ms", 0.25, 2.0},
      {"silent after DATA",
       [](PeerSession& s) {
         Greet(s, {});
         ReceiveMessage(s);
         s.WaitClosed();
       },
       reply_300, "smtp: no reply within 300 ms", 0.25, 2.0},
      // Every reply in time, the whole too slow: a reply every 200 ms, the
      // conversation limited to 500 ms.
      {"slow but steady",
       [](PeerSession& s) {
         // The greeting comes at about 200 ms and the EHLO reply at about 400 ms, each well within
         // the 1000 ms reply limit. The client is waiting for its third reply when the
         // conversation reaches 500 ms.
         auto slowly = [&](std::string_view line) {
           std::this_thread::sleep_for(milliseconds(200));
           s.Reply(line);
         };
         slowly("220 peer.test ESMTP");
         s.ReadLine();
         slowly("250 peer.test");
         s.ReadLine();
         std::this_thread::sleep_for(milliseconds(200));
         s.WaitClosed();
       },
       Limits{milliseconds(2000), milliseconds(1000), milliseconds(500)},
       "smtp: the conversation took longer than 500 ms", 0.45, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto start = std::chrono::steady_clock::now();
    Error err = SendWithin(peer.address(), c.limits);
    // Measured before Join, which may have to wait for the script to finish.
    double took = SecondsSince(start);
    peer.Join();
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // The client hung up: the peer saw the connection close, not its own
    // 10-second wait for more.
    EXPECT_EQ(peer.failure(), "");
  }
}

TEST(SendMailLimits, AConnectionThatIsNeverAcceptedEndsAfterTheConnectLimit) {
  // A listener with a full accept queue drops further handshakes, so the
  // next connect waits as it would for a server that does not answer.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  // The smallest backlog, so that a few connections are enough to fill the queue.
  acceptor.listen(0);
  unsigned short port = acceptor.local_endpoint().port();
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect that finds the queue full would otherwise hold up the test
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress or queued
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to settle before the measured connect begins.
  std::this_thread::sleep_for(milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // Only the connect limit is short, so ending within 2 s can't be the work of the other two, both
  // 5 s.
  Error err = SendWithin("127.0.0.1:" + std::to_string(port),
                         Limits{milliseconds(300), milliseconds(5000), milliseconds(5000)});
  double took = SecondsSince(start);
  // Either the handshake hangs (then the limit ends it) or the queued
  // connection is never greeted (then the reply limit would, later).
  EXPECT_EQ(err.Text(),
            "smtp: dial 127.0.0.1:" + std::to_string(port) + ": no connection within 300 ms");
  EXPECT_LE(took, 2.0);
  // Closed after the send, so the fillers keep their place while the client tries to connect.
  for (int fd : fillers) ::close(fd);
}

TEST(SendMailLimits, AHostNameIsLookedUpWithinTheConnectLimit) {
  // Needs a working lookup of "localhost", which some machines lack.
  if (!LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {});
    Deliver(s);
  });
  Error err = SendWithin("localhost:" + std::to_string(peer.port()), Limits{});
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
}

// ---------------------------------------------------------------------------
// Slots

TEST(Slots, NoMoreHoldersAtOnceThanSlotsAcrossThreads) {
  namespace asio = boost::asio;
  // Twenty-four coroutines (3 threads of 8) compete for 4 slots. At 20 ms each that is at least
  // six rounds, about 120 ms, far below the 5 s each one is ready to wait, so none should be
  // refused.
  Slots slots(kMaxConversations);
  constexpr int kThreads = 3;
  constexpr int kPerThread = 8;
  // Atomic because coroutines on three threads count into them.
  std::atomic<int> got{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // One context per thread keeps each waiter's executor on a single thread, as Slots requires.
      asio::io_context io(1);
      for (int i = 0; i < kPerThread; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              // The ticket lives in the coroutine frame, so the slot is freed when the coroutine
              // ends, after the hold below.
              auto ticket = co_await slots.Acquire(milliseconds(5000));
              if (!ticket) {
                ++refused;
                co_return;
              }
              ++got;
              // Waiting on a timer suspends the coroutine without blocking its thread, so others
              // on the same thread can take slots meanwhile.
              asio::steady_timer hold(co_await asio::this_coro::executor, milliseconds(20));
              co_await hold.async_wait(asio::use_awaitable);
            },
            asio::detached);
      }
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), kThreads * kPerThread);
  EXPECT_EQ(refused.load(), 0);
  // Equality checks two things: the cap was not exceeded, and the load was heavy enough to reach
  // it.
  EXPECT_EQ(slots.MostInUse(), kMaxConversations);
  EXPECT_EQ(slots.InUse(), 0u);
}

// The first coroutine takes the only slot at 0 ms and keeps it for 300 ms. The second, next in
// line, gives up at 100 ms. The third stays queued and gets the slot at about 300 ms, which shows
// that an expired waiter ahead of it does not block the queue.
TEST(Slots, AWaiterGivesUpAfterItsLimitAndTheQueueGoesOn) {
  namespace asio = boost::asio;
  Slots slots(1);
  // One thread runs the three coroutines, so they queue in the order they are spawned and `events`
  // needs no lock.
  asio::io_context io(1);
  std::vector<std::string> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await slots.Acquire(milliseconds(100));
        events.push_back(held ? "first holds" : held.error().Text());
        asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        // Recorded while the ticket is still held; the slot is freed only when the coroutine
        // returns, so this entry comes before "third holds".
        events.push_back("first done");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto late = co_await slots.Acquire(milliseconds(100));
        events.push_back(late ? "second holds" : late.error().Text());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto patient = co_await slots.Acquire(milliseconds(2000));
        events.push_back(patient ? "third holds" : patient.error().Text());
      },
      asio::detached);
  io.run();
  EXPECT_THAT(events, ElementsAre("first holds",
                                  "smtp: no free conversation with the mail server within 100 ms",
                                  "first done", "third holds"));
  EXPECT_EQ(slots.InUse(), 0u);
}

// STARTTLS against a certificate authority made for the test and trusted
// through SSL_CERT_FILE.
class StartTlsTest : public ::testing::Test {
 protected:
  // The three certificates are set up so that each refusal has one cause. `wrong_name_` comes from
  // the trusted authority but names another host; `untrusted_` has the same names as `good_` but
  // comes from an authority that is not in SSL_CERT_FILE.
  static void SetUpTestSuite() {
    ca_ = new TestAuthority();
    // Carries both a DNS and an IP entry, because the tests reach the server by name and by
    // address.
    good_ = new TestAuthority::Issued(ca_->Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
    wrong_name_ =
        new TestAuthority::Issued(ca_->Issue("mail.example.org", {"DNS:mail.example.org"}));
    stranger_ = new TestAuthority();
    untrusted_ =
        new TestAuthority::Issued(stranger_->Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  // Each issued certificate is deleted before the authority it came from.
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete untrusted_;
    delete stranger_;
    delete wrong_name_;
    delete good_;
    delete ca_;
  }

  // A server that offers STARTTLS with `cert` and, under TLS, AUTH LOGIN.
  static ScriptedPeer::Script TlsServer(const TestAuthority::Issued& cert) {
    // Holds the certificate by reference; that is sound because the suite's certificates live
    // until TearDownTestSuite.
    return [&cert](PeerSession& s) {
      // The two extension lists differ on purpose. This one has 8BITMIME and no AUTH; the one sent
      // under TLS has AUTH LOGIN and SMTPUTF8 but no 8BITMIME.
      Greet(s, {"PIPELINING", "8BITMIME", "STARTTLS"});
      s.ReadLine();
      s.Reply("220 2.0.0 Ready to start TLS");
      s.StartTls(cert.cert_file, cert.key_file);
      // The client has to send EHLO again after the handshake, since what it learned before TLS no
      // longer counts.
      s.ReadLine();
      s.Reply("250-peer.test");
      s.Reply("250-AUTH LOGIN");
      s.Reply("250 SMTPUTF8");
      Login(s);
      Deliver(s);
    };
  }

  // Static because the suite's set-up and tear-down are static and run once for all its tests;
  // creating authorities and keys is not repeated per test.
  static inline TestAuthority* ca_ = nullptr;
  static inline TestAuthority* stranger_ = nullptr;
  static inline TestAuthority::Issued* good_ = nullptr;
  static inline TestAuthority::Issued* wrong_name_ = nullptr;
  static inline TestAuthority::Issued* untrusted_ = nullptr;
};

TEST_F(StartTlsTest, UpgradesVerifiesAndTakesTheNewExtensionList) {
  // The address against the certificate's IP entry, the name against its
  // DNS entry.
  for (std::string host : std::vector<std::string>{"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The address comes first in the list, so it has been checked by the time a missing
    // "localhost" skips the rest.
    if (host == "localhost" && !LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
    ScriptedPeer peer(TlsServer(*good_));
    FakeAuth auth = FakeAuth::Login("u", "p");
    Error err = Send(host + ":" + std::to_string(peer.port()), &auth, "secret body\n");
    peer.Join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(peer.failure(), "");
    // MAIL carries SMTPUTF8 and no BODY=8BITMIME, which proves that the second list replaced the
    // first and was not merged with it.
    EXPECT_THAT(peer.lines(),
                ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH LOGIN",
                            "dQ==", "cA==", "MAIL FROM:<robot@example.org> SMTPUTF8",
                            "RCPT TO:<admin@example.org>", "DATA", "secret body\r\n.\r\n", "QUIT"));
    ASSERT_EQ(auth.infos.size(), 1u);
    // The name is the host as dialled, in the form used for the certificate check.
    EXPECT_EQ(auth.infos[0].name, host);
    EXPECT_TRUE(auth.infos[0].tls);
  }
}

TEST_F(StartTlsTest, RefusesACertificateForAnotherNameOrFromAnUnknownAuthority) {
  // The first certificate fails on its name, the second on its issuer.
  for (const TestAuthority::Issued* cert : {wrong_name_, untrusted_}) {
    SCOPED_TRACE(cert->cert_file);
    ScriptedPeer peer(TlsServer(*cert));
    FakeAuth auth = FakeAuth::Login("u", "p");
    Error err = Send(peer.address(), &auth, "m");
    peer.Join();
    EXPECT_THAT(err.Text(), HasSubstr("smtp: TLS handshake: "));
    EXPECT_THAT(err.Text(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(peer.failure(), HasSubstr("peer: TLS handshake"));
    // Nothing is sent in plain text after the failed handshake, not even QUIT.
    EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "STARTTLS"));
    // The mechanism was not started, so no credentials were asked for.
    EXPECT_THAT(auth.infos, IsEmpty());
  }
}

TEST_F(StartTlsTest, AHandshakeThatNeverComesEndsAfterTheReplyLimit) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"STARTTLS", "AUTH LOGIN"});
    s.ReadLine();
    s.Reply("220 2.0.0 Ready to start TLS");
    // The ClientHello goes unanswered until well after the limit.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  FakeAuth auth = FakeAuth::Login("u", "p");
  Error err = RunToEnd([&] {
    // The reply limit covers the handshake too: 300 ms expires long before the 2 s for connecting
    // and the 5 s for the conversation.
    return SendMail(
        peer.address(), &auth, kFrom, {kTo}, "m",
        Limits{std::chrono::seconds(2), std::chrono::milliseconds(300), std::chrono::seconds(5)});
  });
  peer.Join();
  // The text differs from the "no reply within" of an ordinary command, so the two waits can be
  // told apart.
  EXPECT_EQ(err.Text(), "smtp: TLS handshake: no answer within 300 ms");
  EXPECT_THAT(auth.infos, IsEmpty());
}

TEST_F(StartTlsTest, RefusedStartTlsEndsTheSend) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"STARTTLS", "AUTH LOGIN"});
    s.ReadLine();
    // A server that offers STARTTLS and then refuses it ends the send. The client does not go on
    // to the AUTH LOGIN it saw advertised without TLS.
    s.Reply("454 4.7.0 TLS not available due to local problem");
    s.WaitClosed();
  });
  FakeAuth auth = FakeAuth::Login("u", "p");
  Error err = Send(peer.address(), &auth, "m");
  peer.Join();
  EXPECT_EQ(err.Text(), "454 4.7.0 TLS not available due to local problem");
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "STARTTLS"));
}

TEST_F(StartTlsTest, RefusesPlaintextLeftOverAfterTheReadyReply) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"STARTTLS", "AUTH LOGIN"});
    s.ReadLine();
    // Sent in one piece, so the extra lines can reach the client together with the 220. Bytes read
    // before the handshake must not be taken later for the encrypted server's EHLO reply, so the
    // client stops here.
    s.Send("220 2.0.0 Ready to start TLS\r\n250-injected\r\n250 AUTH PLAIN\r\n");
    s.WaitClosed();
  });
  FakeAuth auth = FakeAuth::Login("u", "p");
  Error err = Send(peer.address(), &auth, "m");
  peer.Join();
  EXPECT_EQ(err.Text(), "smtp: server sent data before the TLS handshake");
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "STARTTLS"));
  // The mechanism list in the extra lines did not lead to a Start call.
  EXPECT_THAT(auth.infos, IsEmpty());
}

}  // namespace
}  // namespace platform::smtp
