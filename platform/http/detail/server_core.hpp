#pragma once

// What a server holds: its settings, the routing chains and the counters the
// connections share. Private to platform/http (server.cpp, ctx.cpp and
// connection.cpp).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A connection waiting for a request's first byte, in its event loop's list
// of idle connections: the one a loop closes first when descriptors run
// short is the one that has waited longest.
struct IdleNode {
  IdleNode* prev = nullptr;
  IdleNode* next = nullptr;
  void* sock = nullptr;  // the connection's tcp::socket
};

// One event loop's idle connections, oldest first. Linked and unlinked only
// on that loop's thread; `count` is read by the acceptor.
struct IdleList {
  IdleNode head;  // head.next: the oldest; head.prev: the newest
  std::atomic<std::size_t> count{0};
  IdleList() { head.prev = head.next = &head; }
  void Link(IdleNode& n) {
    n.prev = head.prev;
    n.next = &head;
    head.prev->next = &n;
    head.prev = &n;
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void Unlink(IdleNode& n) {
    if (n.next == nullptr) return;
    n.prev->next = n.next;
    n.next->prev = n.prev;
    n.prev = n.next = nullptr;
    count.fetch_sub(1, std::memory_order_relaxed);
  }
};

// A client address as the per-address bound counts it: IPv4 as its
// IPv4-mapped form, IPv6 cut to its /64.
using AddressKey = std::array<unsigned char, 16>;
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

// Connections per client address (Settings::connections_per_address).
class AddressCounts {
 public:
  // Counts a connection in; false (nothing counted) when `key` has `limit`.
  bool Enter(const AddressKey& key, std::size_t limit) {
    std::lock_guard lock(mu_);
    std::uint32_t& n = counts_[key];
    if (n >= limit) {
      if (n == 0) counts_.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  void Leave(const AddressKey& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<AddressKey, std::uint32_t, AddressKeyHash> counts_;
};

// A prefix whose requests may have their body read (Server::TakeBodies).
struct BodyRule {
  std::string prefix;  // normalized
  std::function<bool(const Ctx&)> admit;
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
  // Server::LimitBodies and TakeBodies.
  bool bodies_limited = false;
  std::vector<BodyRule> body_rules;

  std::atomic<unsigned short> port{0};
  std::atomic<std::size_t> connections{0};
  // Set by Listen: the most connections before idle ones make room (the
  // descriptors left after the reserve), each loop's idle connections, the
  // per-address counts and the addresses they spare.
  std::size_t connection_cap = 0;
  std::vector<std::unique_ptr<IdleList>> idle;
  AddressCounts per_address;
  std::vector<AddressKey> unbounded;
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
