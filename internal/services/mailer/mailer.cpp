// The mail sender: the message's headers and text encoded and sent over
// platform/smtp.

#include "internal/services/mailer/mailer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "internal/services/limits/limits.hpp"
#include "platform/core/text.hpp"

namespace quillmere::mailer {
namespace {

// Decodes the code point at `i` (advancing `i`); a malformed sequence gives a
// negative value and consumes one byte.
UChar32 NextCodePoint(std::string_view s, int32_t& i) {
  UChar32 c;
  // U8_NEXT reads a byte before it checks anything, so the caller must make sure that `i` is below
  // the size. ICU indexes with int32_t, hence the cast.
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Lower-cases every code point (simple case mapping); malformed bytes become
// U+FFFD.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    UChar32 c = NextCodePoint(s, i);
    // This must come before the encoding below: U8_APPEND_UNSAFE does not check its code point,
    // and a negative one would write meaningless bytes.
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, n);
  }
  return out;
}

bool IsLocalHost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

// Only this constructor switches sending on; a default-constructed object keeps isEnabled false
// and its Send does nothing.
mailer::mailer(std::string host, std::string port, std::string user, std::string password,
               platform::smtp::Limits limits)
    : isEnabled(true),
      host(std::move(host)),
      port(std::move(port)),
      user(std::move(user)),
      password(std::move(password)),
      limits_(limits) {}

std::size_t mailer::ConversationsInUse() const { return slots_->InUse(); }
std::size_t mailer::MostConversations() const { return slots_->MostInUse(); }

// The strings are taken by value so that the coroutine's frame owns them: references could dangle
// once the caller's temporaries are gone while a send is suspended.
boost::asio::awaitable<platform::Error> mailer::Send(std::string recipient, std::string subject,
                                                     std::string text) const {
  if (!isEnabled) co_return platform::Error();
  std::string msg;
  // The fixed header text and line ends come to 72 bytes, so 96 spare bytes let the message grow
  // without reallocating.
  msg.reserve(recipient.size() + user.size() + subject.size() + text.size() + 96);
  msg += "To: " + recipient + "\r\n";
  msg += "From: " + user + "\r\n";
  msg += "Subject: " + subject + "\r\n";
  msg += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  // The empty line ends the headers; what follows it is the body.
  msg += "\r\n";
  msg += text;
  msg += "\r\n";
  std::string address = host + ":" + port;
  std::unique_ptr<mailerAuth> auth = GetMailerAuth(user, password);
  // `recipient` may be moved from only now, after the To line has been built from it.
  std::vector<std::string> to{std::move(recipient)};
  // The wait for a turn has the length of one conversation as its limit, and if it fails the error
  // is returned before SendMail is called. `turn` stays in scope until SendMail has finished.
  auto turn = co_await slots_->Acquire(limits_.conversation);
  if (!turn) co_return turn.error();
  // SendMail gets a bare pointer to the authentication object; `auth` keeps ownership in this
  // frame, which outlives the awaited call.
  co_return co_await platform::smtp::SendMail(std::move(address), auth.get(), user, std::move(to),
                                              std::move(msg), limits_);
}

mailerAuth::mailerAuth(std::string username, std::string password)
    : username(std::move(username)), password(std::move(password)) {}

platform::Result<platform::smtp::AuthStart> mailerAuth::Start(
    const platform::smtp::ServerInfo& info) {
  // This test runs before any credential is handed over: the user name and password leave this
  // object only through Next.
  if (!info.tls && !IsLocalHost(info.name)) {
    return platform::Fail(platform::Error("mailer: unencrypted connection to " + info.name +
                                          ", refusing to send the login"));
  }
  return platform::smtp::AuthStart{"LOGIN", std::nullopt};
}

platform::Result<std::optional<std::string>> mailerAuth::Next(std::string_view from_server,
                                                              bool more) {
  // With no further challenge there is nothing to answer, and an empty optional is a success, not
  // an error.
  if (!more) return std::nullopt;
  // Trimming comes first, or the colon in "Username: " would be hidden behind the space. That
  // challenge becomes "Username:", then "Username", then "username".
  std::string_view challenge = platform::text::TrimSpace(from_server);
  if (challenge.ends_with(':')) challenge.remove_suffix(1);
  std::string normalised = ToLower(challenge);
  if (normalised == "username") return std::optional<std::string>(username);
  if (normalised == "password") return std::optional<std::string>(password);
  // Anything else ends the login with an error that quotes the challenge in its lower-cased form.
  return platform::Fail(platform::Error("unexpected server challenge: " + normalised));
}

std::unique_ptr<mailerAuth> GetMailerAuth(std::string username, std::string password) {
  return std::make_unique<mailerAuth>(std::move(username), std::move(password));
}

std::unique_ptr<interfaces::IMailer> Init(const interfaces::IEnv& env) {
  std::string host(platform::text::TrimSpace(env.GetSMTPHost()));
  std::string port(platform::text::TrimSpace(env.GetSMTPPort()));
  std::string user(platform::text::TrimSpace(env.GetSMTPUser()));
  std::string password(platform::text::TrimSpace(env.GetSMTPPassword()));
  // A setting of only white space is empty after trimming, so it switches sending off like a
  // missing one. The caller still gets a usable object, whose Send reports no error.
  if (host.empty() || port.empty() || user.empty() || password.empty()) {
    return std::make_unique<mailer>();
  }
  platform::smtp::Limits limits;
  // The environment is read here, once, so a test must set its shorter limits before calling Init;
  // later changes do not reach this sender.
  limits.connect = limits::Limit("SMTP_CONNECT_TIMEOUT", platform::smtp::kConnectTimeout);
  limits.reply = limits::Limit("SMTP_REPLY_TIMEOUT", platform::smtp::kReplyTimeout);
  // This value also bounds how long Send waits for its turn, so shortening it shortens both.
  limits.conversation =
      limits::Limit("SMTP_CONVERSATION_TIMEOUT", platform::smtp::kConversationTimeout);
  return std::make_unique<mailer>(std::move(host), std::move(port), std::move(user),
                                  std::move(password), limits);
}

}  // namespace quillmere::mailer
