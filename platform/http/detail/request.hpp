#pragma once

// The request as a connection reads it, and the Beast parser that fills it.
// Private to platform/http (the server and the fuzz target use it).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/http/detail/router.hpp"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// The memory all buffered request bodies of a server may take together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes; false (and nothing taken) when that would go beyond the
  // limit.
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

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
  int host_count = 0;
  bool bad_host = false;  // a Host that is not uri-host [":" port]
  // Transfer-Encoding: whether one was sent, whether the codings so far end
  // in chunked, and whether chunked came anywhere but last.
  bool te_present = false;
  bool te_ends_chunked = false;
  bool te_bad = false;
  // Why the body could not be kept: the budget is spent, or memory ran out.
  bool over_budget = false;
  bool out_of_memory = false;

  // Bodies are charged to this budget (none: no limit but the body limit).
  BodyBudget* budget = nullptr;
  std::size_t charged = 0;  // what the body's storage took from the budget

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { ReleaseBody(); }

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

  std::string_view HeaderLine(std::string_view name, std::size_t index) const {
    for (const Field& f : fields) {
      if (text::IEquals(Slice(f.name_off, f.name_len), name) && index-- == 0)
        return Slice(f.value_off, f.value_len);
    }
    return {};
  }

  std::size_t HeaderLines(std::string_view name) const {
    std::size_t n = 0;
    for (const Field& f : fields) n += text::IEquals(Slice(f.name_off, f.name_len), name);
    return n;
  }

  std::uint32_t Store(std::string_view s) {
    auto off = static_cast<std::uint32_t>(arena.size());
    arena.append(s.data(), s.size());
    return off;
  }

  // Makes room for a body of `total` bytes (growing by doubling up to `cap`),
  // charged to the budget. False, with over_budget or out_of_memory set, when
  // there is no room.
  bool ReserveBody(std::size_t total, std::size_t cap) {
    if (total <= body.capacity()) return true;
    std::size_t want = std::max(total, std::min(body.capacity() * 2, cap));
    std::size_t extra = want > charged ? want - charged : 0;
    if (budget && !budget->Take(extra)) {
      over_budget = true;
      return false;
    }
    try {
      body.reserve(want);
    } catch (const std::bad_alloc&) {
      if (budget) budget->Give(extra);
      out_of_memory = true;
      return false;
    }
    charged += extra;
    return true;
  }

  // Frees the body's storage and gives its charge back. The allocator keeps
  // what a large body freed for later use (a process that took a few 12 MiB
  // uploads stayed hundreds of megabytes larger for good), so after one the
  // free memory goes back to the system.
  void ReleaseBody() {
    const bool large = body.capacity() >= kTrimAfter;
    std::string().swap(body);
    if (budget && charged) budget->Give(charged);
    charged = 0;
    if (large) ::malloc_trim(0);
  }
  static constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

  void Clear() {
    arena.clear();
    fields.clear();
    // A body's storage goes back with its request, so an idle connection
    // holds (and is charged) nothing.
    ReleaseBody();
    method_len = target_len = 0;
    version = 11;
    expect_continue = false;
    host_count = 0;
    bad_host = false;
    te_present = te_ends_chunked = te_bad = false;
    over_budget = out_of_memory = false;
  }
};

// Whether a request head (the bytes from the request line on; what follows
// its empty line does not count) folds a line onto the next one: a line
// that starts with a blank or a tab (obs-fold). Nothing is said until the
// head is complete (false).
inline bool HasObsFold(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (const std::size_t lf = bytes.find("\n\n"); lf < end) end = lf;
  if (end == std::string_view::npos) return false;
  const std::string_view head = bytes.substr(0, end + 1);
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

// Whether the unparsed bytes of a chunked body begin the last chunk ("0",
// maybe with extensions) and its size line or trailer section holds a line
// ended by a bare LF: such a body can never end, since the parser waits for
// a CRLF that the client will not send.
inline bool BareLfInLastChunk(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::size_t i = 0;
  while (i < pending.size() && pending[i] == '0') ++i;
  if (i == 0 ||
      (i < pending.size() && pending[i] != ';' && pending[i] != '\r' && pending[i] != '\n'))
    return false;
  for (std::size_t lf = pending.find('\n', i); lf != std::string_view::npos;
       lf = pending.find('\n', lf + 1)) {
    if (pending[lf - 1] != '\r') return true;
  }
  return false;
}

// Beast's parser, with the message kept in a Request instead of a message
// object, so a connection reuses its storage from one request to the next.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // The most body bytes reserved up front (the body limit).
  std::uint64_t body_cap = 0;

 private:
  // Allocation failures end the parse with an error instead of throwing out
  // of Beast's read operation; the server answers them 503.
  template <class F>
  void Guarded(error_code& ec, F&& f) {
    try {
      f();
    } catch (const std::bad_alloc&) {
      req_.out_of_memory = true;
      ec = bhttp::error::buffer_overflow;
    }
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    Guarded(ec, [&] {
      req_.method_off = req_.Store(method);
      req_.method_len = static_cast<std::uint32_t>(method.size());
      req_.target_off = req_.Store(target);
      req_.target_len = static_cast<std::uint32_t>(target.size());
      req_.version = version;
    });
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    Guarded(ec, [&] {
      Request::Field field;
      field.name_off = req_.Store(name);
      field.name_len = static_cast<std::uint32_t>(name.size());
      field.value_off = req_.Store(value);
      field.value_len = static_cast<std::uint32_t>(value.size());
      req_.fields.push_back(field);
    });
    if (ec) return;
    if (f == bhttp::field::expect && text::IEquals(value, "100-continue"))
      req_.expect_continue = true;
    if (f == bhttp::field::host) {
      ++req_.host_count;
      if (!ParseHost(value)) req_.bad_host = true;
    }
    if (f == bhttp::field::transfer_encoding) NoteTransferCodings(value);
  }

  // Follows the list of transfer codings across every Transfer-Encoding
  // field: chunked may only come last, once.
  void NoteTransferCodings(std::string_view value) {
    req_.te_present = true;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;  // empty list elements do not count
      if (req_.te_ends_chunked) req_.te_bad = true;
      req_.te_ends_chunked = text::IEquals(item, "chunked");
    }
  }

  void on_header_impl(error_code& ec) override {
    // A body whose length cannot be known for sure (a Transfer-Encoding that
    // does not end in chunked) would have its bytes read as the next request.
    if (req_.te_present && (req_.te_bad || !req_.te_ends_chunked)) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // Exactly one Host for HTTP/1.1, at most one for HTTP/1.0.
    if (req_.host_count > 1 || (req_.version >= 11 && req_.host_count == 0) || req_.bad_host) {
      ec = bhttp::error::bad_field;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Nothing is reserved for a declared length: the body is charged as it
    // arrives, so a client that declares 4 MiB and sends a byte holds a
    // byte's worth of the budget. Its storage grows up to the declared length
    // and no further.
    grow_cap_ = length && *length < body_cap ? *length : body_cap;
  }
  std::size_t Append(beast::string_view s, error_code& ec) {
    if (!req_.ReserveBody(req_.body.size() + s.size(), static_cast<std::size_t>(grow_cap_))) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    req_.body.append(s.data(), s.size());
    return s.size();
  }
  std::size_t on_body_impl(beast::string_view s, error_code& ec) override { return Append(s, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code& ec) override {
    return Append(s, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  std::uint64_t grow_cap_ = 0;  // where the body's storage stops doubling
};

}  // namespace platform::http::detail
