#pragma once

// What a server holds: its settings, the routing chains and the counters the
// connections share. Private to platform/http (server.cpp, ctx.cpp and
// connection.cpp).

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/detail/request.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/server.hpp"

namespace boost::asio {
class io_context;
}

namespace platform::http::detail {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// One registered route or middleware.
struct Entry {
  bool use = false;
  std::string prefix;  // middleware: the normalized prefix
  Pattern pattern;
  Handler handler;
};

// Server::Impl is this under the public name.
struct ServerCore {
  Settings settings;
  std::vector<std::unique_ptr<Entry>> entries;
  std::array<std::vector<const Entry*>, kMethodCount> chain;
  std::array<std::string, 600> status_lines;
  // settings.default_headers as the header lines they make, all together.
  std::string default_block;
  // The Allow of OPTIONS *: the methods some route answers, and OPTIONS.
  std::string allow_all;

  std::atomic<unsigned short> port{0};
  std::atomic<std::size_t> connections{0};
  BodyBudget body_budget;
  std::mutex run_mu;
  boost::asio::io_context* acceptor_ctx = nullptr;
  bool stop_requested = false;

  explicit ServerCore(Settings s);

  void AddRoute(unsigned mask, std::string_view pattern, Handler h);
  void AddUse(unsigned mask, std::string_view prefix, Handler h);
  void Add(unsigned mask, std::unique_ptr<Entry> e);
  // Brings allow_all up to date with the chains.
  void NoteAllowed();

  std::string_view StatusLine(int code) const {
    if (code >= 100 && code < 600) return status_lines[code];
    return {};
  }
};

}  // namespace platform::http::detail
