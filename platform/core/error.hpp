#pragma once

// Error: no error, or a shared immutable text with an optional HTTP status.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Error is a cheap value that is either empty (no error) or holds an immutable
// text and, for a status error, an HTTP status code. Copies share one
// allocation, and two errors compare equal only when they are the same value
// (identity), so a distinguished error such as "no rows" can be recognised by
// comparing with the one shared instance.
class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  explicit Error(std::string text)
      : impl_(std::make_shared<const Impl>(Impl{std::move(text), 0})) {}

  // A status error: it carries an HTTP status code as well as its text.
  static Error Status(int code, std::string text) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), code});
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }

  // The error's text; empty for no error.
  const std::string& Text() const {
    static const std::string kEmpty;
    return impl_ ? impl_->text : kEmpty;
  }

  // True for an error made by Status.
  bool IsStatus() const { return impl_ && impl_->code != 0; }

  // The status code of a status error; 0 for every other error.
  int StatusCode() const { return impl_ ? impl_->code : 0; }

  // Identity: the same value, or both empty.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    int code;
  };
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform
