#pragma once

// The alert mail to the administrator when a request fails, with repeats
// collapsed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/interfaces/app.hpp"

namespace quillmere::alertmail {

// The alert mail of the error handler. The first alert of a code and text
// goes out at once, while the failing request waits; repeats within the
// window are counted, and a window that ends with repeats is followed by one
// summary mail with the same headers, sent by a background task of its own
// whether or not another request comes. Sends that fail are logged, one line
// each.
class alertMail {
 public:
  alertMail(const interfaces::IApp& app, std::chrono::milliseconds window, std::size_t max_windows);
  ~alertMail();
  alertMail(const alertMail&) = delete;
  alertMail& operator=(const alertMail&) = delete;

  // Handles one internal error with a text and the given code.
  boost::asio::awaitable<void> Alert(int code, std::string text);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::alertmail
