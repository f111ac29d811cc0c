/*
 * Checks the mailer's settings, its login rules and the exact lines it puts on the wire, mostly
 * against scripted SMTP servers on loopback addresses. A sending test gives ScriptedPeer a
 * function that plays the server, builds a mailer on the peer's port through Init and sends with
 * SendVia. The script must follow the client step by step, with a ReadLine for a command and a
 * Reply to it, or one side waits for the other. Join comes before lines() and failure() are read,
 * so that the session is over by then. Tests that expect no connection use a bare listening socket
 * instead, and the login object is also tested directly, without a network.
 */
#include "internal/services/mailer/mailer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/services/env/testing/settings.hpp"
#include "platform/core/text.hpp"
#include "platform/smtp/testing/peer.hpp"

namespace quillmere::mailer {
namespace {

using platform::Error;
using platform::smtp::ServerInfo;
using platform::smtp::testing::Deliver;
using platform::smtp::testing::Greet;
using platform::smtp::testing::Login;
using platform::smtp::testing::PeerSession;
using platform::smtp::testing::RunToEnd;
using platform::smtp::testing::ScriptedPeer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives the tests the concrete type's fields, which the interface returned by Init doesn't show.
// The cast to a reference throws std::bad_cast for another type, and the result is valid only as
// long as `m` is.
const mailer& AsMailer(const std::unique_ptr<interfaces::IMailer>& m) {
  return dynamic_cast<const mailer&>(*m);
}

// The lambda borrows the three strings, which live in this call's parameters until RunToEnd has
// returned the send's result.
Error SendVia(const interfaces::IMailer& m, std::string recipient, std::string subject,
              std::string text) {
  return RunToEnd([&] { return m.Send(recipient, subject, text); });
}

constexpr char kUser[] = "robot@example.org";
constexpr char kPassword[] = "pa55 word";
// These must stay the base64 forms of kUser and kPassword, since the tests compare them with the
// lines the peer received. Change them together.
constexpr char kUserB64[] = "cm9ib3RAZXhhbXBsZS5vcmc=";
constexpr char kPasswordB64[] = "cGE1NSB3b3Jk";

std::unique_ptr<interfaces::IMailer> MailerFor(const std::string& host, unsigned short port) {
  return Init(env::testing::Mail(host, std::to_string(port), kUser, kPassword));
}

// The settings reader and the mailer both trim with platform::text: its white
// space must be exactly ICU's White_Space property, code point by code point.
TEST(Init, TrimsExactlyTheWhiteSpaceOfIcu) {
  std::vector<char32_t> differ;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    bool icu = u_isUWhiteSpace(static_cast<UChar32>(c));
    // A code point can enter the list twice: once when the two classifications differ and once
    // when trimming fails.
    if (icu != platform::text::IsUnicodeSpace(c)) differ.push_back(c);
    if (icu) {
      std::string padded;
      platform::text::AppendUtf8(padded, c);
      // The "x" between two copies shows that trimming works at both ends and stops at the first
      // other character.
      padded += "x";
      platform::text::AppendUtf8(padded, c);
      if (platform::text::TrimSpace(padded) != "x") differ.push_back(c);
    }
  }
  EXPECT_THAT(differ, ::testing::IsEmpty());
}

TEST(Init, SwitchesOnOnlyWithAllFourSettingsTrimmed) {
  struct Case {
    std::string host, port, user, password;
    bool enabled;
    // A mailer that is switched off is expected to keep none of its settings: in the row "h",
    // "587", "u" with an empty password, host, port and user come out empty too.
    std::string want_host, want_port, want_user, want_password;
  };
  // Only the ends are trimmed: the password " p w " becomes "p w" and keeps its inner blank. A
  // setting made of blanks alone counts as missing.
  const Case cases[] = {
      {"smtp.example.org", "587", "u@example.org", "pw", true, "smtp.example.org", "587",
       "u@example.org", "pw"},
      {"  smtp.example.org\t", " 587 ", "\r\nu@example.org ", " p w ", true, "smtp.example.org",
       "587", "u@example.org", "p w"},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00a0smtp.example.org\u3000",
       "\u2028"
       "25",
       "u\u2003", "pw\u0085", true, "smtp.example.org", "25", "u", "pw"},
      {"", "587", "u", "pw", false, "", "", "", ""},
      {"h", "", "u", "pw", false, "", "", "", ""},
      {"h", "587", " ", "pw", false, "", "", "", ""},
      {"h", "587", "u", "", false, "", "", "", ""},
      {"h", "587", "u", " \t\u00a0 ", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.port + "|" + c.user + "|" + c.password);
    auto m = Init(env::testing::Mail(c.host, c.port, c.user, c.password));
    const mailer& got = AsMailer(m);
    EXPECT_EQ(got.isEnabled, c.enabled);
    EXPECT_EQ(got.host, c.want_host);
    EXPECT_EQ(got.port, c.want_port);
    EXPECT_EQ(got.user, c.want_user);
    EXPECT_EQ(got.password, c.want_password);
  }
}

TEST(Send, DoesNothingWhenSwitchedOff) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port. The system completes connections to a listening
  // socket even if nobody accepts them, so an unwanted connection would show up in
  // ClientIsWaiting.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The password is two blanks, which trim to nothing, so the mailer is off although the other
  // three settings are good.
  auto m = Init(env::testing::Mail("127.0.0.1", std::to_string(acceptor.local_endpoint().port()),
                                   kUser, "  "));
  EXPECT_FALSE(SendVia(*m, "admin@example.org", "s", "t"));
  EXPECT_FALSE(platform::smtp::testing::ClientIsWaiting(acceptor.native_handle()));
}

TEST(Send, BuildsTheMessageByteForByteAndLogsIn) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"AUTH PLAIN LOGIN", "8BITMIME", "SMTPUTF8"});
    Login(s);
    Deliver(s);
  });
  // Blanks around the host are dropped before use.
  auto m = Init(env::testing::Mail(" 127.0.0.1 ", std::to_string(peer.port()), kUser, kPassword));
  Error err = SendVia(*m, "admin@example.org", "Ошибка на сайте quillmere.ru",
                      "Код: 500\r\nТекст: boom\n.hidden");
  // Waits for the script to end; the lines are complete only after that.
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(peer.failure(), "");
  // The message counts as one entry. On the wire ".hidden" has its dot doubled, because a line
  // with a single dot ends the message, as the last line here does.
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "AUTH LOGIN", kUserB64, kPasswordB64,
                                        "MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8",
                                        "RCPT TO:<admin@example.org>", "DATA",
                                        "To: admin@example.org\r\n"
                                        "From: robot@example.org\r\n"
                                        "Subject: Ошибка на сайте quillmere.ru\r\n"
                                        "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
                                        "\r\n"
                                        "Код: 500\r\nТекст: boom\r\n..hidden\r\n"
                                        ".\r\n",
                                        "QUIT"));
}

TEST(Send, AnswersChallengesWhateverTheirCaseBlanksAndColon) {
  struct Case {
    std::string challenge;
    std::string answer;  // base64; empty when the exchange must be cancelled
    std::string error;
  };
  // A challenge is compared without its outer blanks, in lower case and without one final colon.
  // In "\tUserName:\r\n" the colon is last only once the blanks are gone. "Username::" loses one
  // colon and leaves "username:", which is refused, and the error shows this reduced text. Lower
  // case reaches beyond ASCII, as the Cyrillic row shows.
  const Case cases[] = {
      {"Username:", kUserB64, ""},
      {"USERNAME", kUserB64, ""},
      {" username ", kUserB64, ""},
      {"\tUserName:\r\n", kUserB64, ""},
      {"Password:", kPasswordB64, ""},
      {"PASSWORD", kPasswordB64, ""},
      {"User Name:", "", "unexpected server challenge: user name"},
      {"Username::", "", "unexpected server challenge: username:"},
      {"Пароль:", "", "unexpected server challenge: пароль"},
      {"", "", "unexpected server challenge: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    // The script borrows `c`, which is valid because the peer is joined within the same turn of
    // the loop.
    ScriptedPeer peer([&c](PeerSession& s) {
      Greet(s, {"AUTH LOGIN"});
      s.ReadLine();
      s.Reply("334 " + platform::smtp::testing::Base64(c.challenge));
      // A cancelled exchange takes two more lines from the client: "*", which SMTP defines as
      // giving up the login, and then QUIT.
      if (c.answer.empty()) {
        s.ReadLine();
        s.Reply("501 5.7.0 cancelled");
        s.ReadLine();
        s.Reply("221 bye");
        s.WaitClosed();
        return;
      }
      // The server accepts after a single answer, so the row's challenge alone decides whether the
      // user name or the password is sent.
      s.ReadLine();
      s.Reply("235 2.7.0 ok");
      Deliver(s);
    });
    auto m = MailerFor("127.0.0.1", peer.port());
    Error err = SendVia(*m, "admin@example.org", "s", "t");
    peer.Join();
    EXPECT_EQ(peer.failure(), "");
    if (c.answer.empty()) {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "AUTH LOGIN", "*", "QUIT"));
    } else {
      EXPECT_FALSE(err) << err.Text();
      // Guards the index below: entry 0 is EHLO, entry 1 is AUTH LOGIN and entry 2 is the answer
      // to the challenge.
      ASSERT_GE(peer.lines().size(), 3u);
      EXPECT_EQ(peer.lines()[2], c.answer);
    }
  }
}

TEST(Send, RefusedLoginReturnsTheServersReply) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"AUTH LOGIN"});
    s.ReadLine();
    s.Reply("334 VXNlcm5hbWU6");
    s.ReadLine();
    s.Reply("334 UGFzc3dvcmQ6");
    s.ReadLine();
    s.Reply("535 5.7.8 Authentication failed");
    // After the 535 the client still sends "*" and then QUIT, so the script has two more lines to
    // read and answer. The error returned is the 535, not the later 501.
    s.ReadLine();
    s.Reply("501 5.7.0 aborted");
    s.ReadLine();
    s.Reply("221 bye");
  });
  auto m = MailerFor("127.0.0.1", peer.port());
  Error err = SendVia(*m, "admin@example.org", "s", "t");
  peer.Join();
  EXPECT_EQ(err.Text(), "535 5.7.8 Authentication failed");
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "AUTH LOGIN", kUserB64, kPasswordB64, "*", "QUIT"));
}

TEST(Send, WithoutTlsLogsInOnlyOnTheLocalHost) {
  // 127.0.0.2 still reaches the loopback interface, but is not a local name:
  // the send ends in Start, before any credential leaves the process.
  ScriptedPeer remote(
      [](PeerSession& s) {
        Greet(s, {"AUTH LOGIN", "8BITMIME"});
        // The line after the greeting is already QUIT, because no AUTH command was sent.
        s.ReadLine();
        s.Reply("221 bye");
        s.WaitClosed();
      },
      "127.0.0.2");
  auto m = MailerFor("127.0.0.2", remote.port());
  Error err = SendVia(*m, "admin@example.org", "s", "t");
  remote.Join();
  EXPECT_EQ(err.Text(), "mailer: unencrypted connection to 127.0.0.2, refusing to send the login");
  EXPECT_THAT(remote.lines(), ElementsAre("EHLO localhost", "QUIT"));

  // The name "localhost" logs in in the clear.
  if (!platform::smtp::testing::LocalhostResolves()) {
    GTEST_SKIP() << platform::smtp::testing::kNoLocalhost;
  }
  ScriptedPeer local([](PeerSession& s) {
    Greet(s, {"AUTH LOGIN"});
    Login(s);
    Deliver(s);
  });
  // Replacing the first mailer is fine at this point, since its send has ended.
  m = MailerFor("localhost", local.port());
  err = SendVia(*m, "admin@example.org", "s", "t");
  local.Join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(local.lines(), ::testing::Contains(kPasswordB64));
}

TEST(Send, HeloOnlyServerGetsTheMailWithoutLogin) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Reply("220 old.test");
    s.ReadLine();
    // A refused EHLO makes the client fall back to HELO, whose reply lists no extensions. With no
    // AUTH on offer the login is skipped although user and password are set, and MAIL FROM carries
    // neither BODY nor SMTPUTF8.
    s.Reply("500 5.5.1 Command unrecognized: \"EHLO localhost\"");
    s.ReadLine();
    s.Reply("250 old.test");
    Deliver(s);
  });
  auto m = MailerFor("127.0.0.1", peer.port());
  Error err = SendVia(*m, "admin@example.org", "s", "t");
  peer.Join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<robot@example.org>",
                          "RCPT TO:<admin@example.org>", "DATA",
                          ::testing::StartsWith("To: admin@example.org\r\n"), "QUIT"));
}

TEST(Send, EmptyRecipientGoesOutAndTheRefusalComesBack) {
  ScriptedPeer peer([](PeerSession& s) {
    Greet(s, {"AUTH LOGIN"});
    Login(s);
    // Reads MAIL FROM, which is accepted; the next line read is the RCPT TO that gets the refusal.
    s.ReadLine();
    s.Reply("250 2.1.0 Ok");
    s.ReadLine();
    s.Reply("555 5.5.2 Syntax error");
    s.WaitClosed();
  });
  auto m = MailerFor("127.0.0.1", peer.port());
  Error err = SendVia(*m, "", "s", "t");
  peer.Join();
  EXPECT_EQ(err.Text(), "555 5.5.2 Syntax error");
  EXPECT_EQ(peer.lines().back(), "RCPT TO:<>");
}

TEST(Send, LineBreakInRecipientOrUserFailsBeforeConnecting) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(acceptor.local_endpoint().port());
  auto m = Init(env::testing::Mail("127.0.0.1", port, kUser, kPassword));
  // In a command line the break would end RCPT TO and make the rest a second command, so the send
  // must fail before it connects.
  EXPECT_EQ(SendVia(*m, "admin@example.org\r\nRCPT TO:<x@evil.test>", "s", "t").Text(),
            platform::smtp::kLineError);
  // A line break inside the user survives trimming only in the middle.
  m = Init(env::testing::Mail("127.0.0.1", port, "robot\n@example.org", kPassword));
  EXPECT_EQ(SendVia(*m, "admin@example.org", "s", "t").Text(), platform::smtp::kLineError);
  // The listener has stayed open through both sends, so a connection from either one would be
  // waiting here.
  EXPECT_FALSE(platform::smtp::testing::ClientIsWaiting(acceptor.native_handle()));
}

TEST(Send, ServerDownIsAnError) {
  unsigned short closed_port;
  {
    // Leaving this block closes the listener, so the connect below goes to a port that was just
    // released and is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto m = MailerFor("127.0.0.1", closed_port);
  Error err = SendVia(*m, "admin@example.org", "s", "t");
  EXPECT_THAT(err.Text(), HasSubstr("refused"));
}

TEST(MailerAuth, StartRefusesPlaintextToOtherHosts) {
  struct Case {
    std::string name;
    bool tls;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", false, true},   {"127.0.0.1", false, true},
      {"::1", false, true},         {"mail.example.org", true, true},
      {"192.0.2.1", true, true},    {"mail.example.org", false, false},
      {"127.0.0.2", false, false},  {"LOCALHOST", false, false},
      {"localhost.", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = GetMailerAuth("user-x", "Secret-Pw-42");
    // The server info offers PLAIN alone, and Start is still expected to name LOGIN.
    auto start = auth->Start(ServerInfo{c.name, c.tls, {"PLAIN"}});
    // Must stop the test on a mismatch, since the branches below read the value or the error and
    // just one of them exists.
    ASSERT_EQ(start.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(start->mechanism, "LOGIN");
      // LOGIN sends nothing along with the AUTH command; the user name waits for the server's
      // challenge.
      EXPECT_FALSE(start->initial_response.has_value());
    } else {
      EXPECT_THAT(start.error().Text(), HasSubstr("unencrypted connection"));
      EXPECT_THAT(start.error().Text(), ::testing::Not(HasSubstr("Secret-Pw-42")));
    }
  }
}

TEST(MailerAuth, SuccessTextGetsNoAnswer) {
  auto auth = GetMailerAuth("u", "p");
  EXPECT_EQ(auth->username, "u");
  EXPECT_EQ(auth->password, "p");
  // With `false` as the second argument the text is the server's final word, so even "Username:"
  // gets no answer. The result has two layers: the outer one says there was no error, the empty
  // inner one that there is nothing to send.
  for (std::string_view text : {"2.7.0 Authentication successful", "Username:", "anything"}) {
    auto next = auth->Next(text, false);
    ASSERT_TRUE(next) << text;
    EXPECT_FALSE(next->has_value());
  }
}

}  // namespace
}  // namespace quillmere::mailer
