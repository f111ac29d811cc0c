#pragma once

// The mail sender's interface.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/core/error.hpp"

namespace quillmere::interfaces {

class IMailer {
 public:
  virtual ~IMailer() = default;
  // Sends one plain-text mail; no error when sending is switched off.
  virtual boost::asio::awaitable<platform::Error> Send(std::string recipient, std::string subject,
                                                       std::string text) const = 0;
};

}  // namespace quillmere::interfaces
