#pragma once

// The request as a connection reads it, and the Beast parser that fills it.
// Private to platform/http (the server and the fuzz target use it).

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/text.hpp"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// A request as it is read: texts live in one arena per connection and are
// reached through offsets, so the arena may grow while it is filled.
struct Request {
  struct Field {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  std::string arena;
  std::vector<Field> fields;
  std::uint32_t method_off = 0, method_len = 0, target_off = 0, target_len = 0;
  int version = 11;
  std::string body;
  bool expect_continue = false;

  std::string_view Slice(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(arena).substr(off, len);
  }
  std::string_view Method() const { return Slice(method_off, method_len); }
  std::string_view Target() const { return Slice(target_off, target_len); }

  std::string_view Header(std::string_view name) const {
    for (const Field& f : fields) {
      if (text::IEquals(Slice(f.name_off, f.name_len), name))
        return Slice(f.value_off, f.value_len);
    }
    return {};
  }

  std::uint32_t Store(std::string_view s) {
    auto off = static_cast<std::uint32_t>(arena.size());
    arena.append(s.data(), s.size());
    return off;
  }

  void Clear() {
    arena.clear();
    fields.clear();
    if (body.capacity() > (64u << 10)) {
      std::string().swap(body);
    } else {
      body.clear();
    }
    method_len = target_len = 0;
    version = 11;
    expect_continue = false;
  }
};

// Beast's parser, with the message kept in a Request instead of a message
// object, so a connection reuses its storage from one request to the next.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // The most body bytes reserved up front (the body limit).
  std::uint64_t body_cap = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method_off = req_.Store(method);
    req_.method_len = static_cast<std::uint32_t>(method.size());
    req_.target_off = req_.Store(target);
    req_.target_len = static_cast<std::uint32_t>(target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    Request::Field field;
    field.name_off = req_.Store(name);
    field.name_len = static_cast<std::uint32_t>(name.size());
    field.value_off = req_.Store(value);
    field.value_len = static_cast<std::uint32_t>(value.size());
    req_.fields.push_back(field);
    if (f == bhttp::field::expect && text::IEquals(value, "100-continue"))
      req_.expect_continue = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= body_cap) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view s, error_code&) override {
    req_.body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    req_.body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

}  // namespace platform::http::detail
