#pragma once

// The mail sender over the SMTP server of the settings.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "internal/interfaces/mailer.hpp"
#include "platform/core/error.hpp"
#include "platform/smtp/smtp.hpp"

namespace quillmere::mailer {

// The mail sender: one plain-text message to one recipient through the SMTP
// server of the settings, logging in with LOGIN. Read-only after Init; each
// Send makes its own connection and authentication object.
class mailer final : public interfaces::IMailer {
 public:
  mailer() = default;
  mailer(std::string host, std::string port, std::string user, std::string password,
         platform::smtp::Limits limits = {});

  // Sends `text` to `recipient`; no error (and nothing sent) when sending is
  // switched off, else the error of the first step that failed.
  boost::asio::awaitable<platform::Error> Send(std::string recipient, std::string subject,
                                               std::string text) const override;

  const bool isEnabled = false;
  const std::string host;
  const std::string port;
  const std::string user;  // also the envelope sender and the From line
  const std::string password;

  // The conversations running right now and the most at once so far.
  std::size_t ConversationsInUse() const;
  std::size_t MostConversations() const;

 private:
  // Every send waits for one of a few turns (at most
  // platform::smtp::kMaxConversations at once), for as long as one
  // conversation may take; then it has its own time limits.
  platform::smtp::Limits limits_;
  std::shared_ptr<platform::smtp::Slots> slots_ =
      std::make_shared<platform::smtp::Slots>(platform::smtp::kMaxConversations);
};

// The LOGIN exchange for one send.
class mailerAuth final : public platform::smtp::Auth {
 public:
  mailerAuth(std::string username, std::string password);

  // Refuses an unencrypted connection to any host but the local one;
  // otherwise LOGIN with no initial response.
  platform::Result<platform::smtp::AuthStart> Start(
      const platform::smtp::ServerInfo& info) override;

  // Answers the "username" and "password" challenges (white space around
  // them, one trailing ":" and letter case do not matter).
  platform::Result<std::optional<std::string>> Next(std::string_view from_server,
                                                    bool more) override;

  const std::string username;
  const std::string password;
};

// A new LOGIN authentication object holding the two values.
std::unique_ptr<mailerAuth> GetMailerAuth(std::string username, std::string password);

// The sender of the settings: switched on only when SMTP_HOST, SMTP_PORT,
// SMTP_USER and SMTP_PASSWORD are all non-empty once trimmed of white space.
// Its conversations have the SMTP client's time limits (connect 5 s, each
// reply 10 s, the whole 30 s).
std::unique_ptr<interfaces::IMailer> Init(const interfaces::IEnv& env);

}  // namespace quillmere::mailer
