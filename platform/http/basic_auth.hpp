#pragma once

// Basic authentication, the trusted proxies and the same-origin check of
// the administration area.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

// The proxies whose word about a request is believed: X-Real-IP (the
// client's address) and X-Forwarded-Proto (the scheme the browser used).
// Behind a reverse proxy every client comes from the proxy's address, so
// without this a per-client rule would see one client.
class TrustedProxies {
 public:
  // No proxy: every header about the client is ignored.
  TrustedProxies() = default;
  // A comma-separated list of IPv4 and IPv6 addresses, blanks aside;
  // nothing when an item is not an address. An empty text is no proxy.
  static std::optional<TrustedProxies> Parse(std::string_view list);
  // Whether `address` (as the peer's address is printed) is one of them.
  bool Trusts(std::string_view address) const;

 private:
  std::vector<std::array<unsigned char, 16>> addresses_;
};

// The client's address: the X-Real-IP of a trusted proxy when it sends one
// line holding one address, else the peer's own.
std::string_view ClientAddress(const Ctx& ctx, const TrustedProxies& proxies);

// The scheme the client used: "https" or "http" as a trusted proxy's one
// X-Forwarded-Proto line says; otherwise "http", the one scheme this server
// speaks.
std::string_view RequestScheme(const Ctx& ctx, const TrustedProxies& proxies);

// Guessing a password. A client counts by its address as a number, not as
// text: an IPv4 address in any spelling (::ffff:9.9.9.9 included) is one
// client, and an IPv6 address counts by its /64, which one subscriber
// usually holds whole.
//
// - Per client: one whose refused attempts reach `max_failures` within
//   `window` (counted from its first refusal) gets 429 with Retry-After,
//   without its credentials being looked at, until that window ends; then it
//   starts afresh. A success clears nothing.
// - In total: attempts from clients that have not signed in lately share
//   `max_total_failures` refusals a window, given back at that pace (a token
//   bucket, full at start); a correct password gives its token back. With
//   none left, such an attempt gets 429 with the wait for the next one
//   without being looked at, so however many addresses guess, the guesses
//   stay bounded.
// - A client that signed in within `trusted_for` is not held by the total:
//   only its own refusals count against it, so a flood of failures from
//   elsewhere never locks the administrator out where they signed in.
//
// Both tables are bounded: at most `max_clients` counted clients (beyond
// it the oldest count makes room; the total bound still holds) and
// `max_trusted` signed-in ones (the one signed in longest ago makes room).
struct AuthThrottleOptions {
  std::size_t max_failures = 10;
  std::chrono::milliseconds window{10 * 60 * 1000};
  std::size_t max_clients = 4096;
  std::size_t max_total_failures = 100;
  std::chrono::milliseconds trusted_for{std::chrono::hours(7 * 24)};
  std::size_t max_trusted = 64;
};

struct BasicAuthOptions {
  // User name to password. User names are compared exactly (letter case
  // counts).
  std::map<std::string, std::string> users;
  // Named in the challenge: WWW-Authenticate: basic realm=<realm>.
  std::string realm = "Restricted";
  AuthThrottleOptions throttle;
  // Whose X-Real-IP names the client (none: the peer is the client).
  std::shared_ptr<const TrustedProxies> proxies;
};

// HTTP basic authentication. The Authorization header is accepted when it is
// longer than six characters, its first five are "basic" (letter case aside),
// and everything after the sixth (which is skipped unseen) is standard Base64
// with padding whose decoded text holds a ":"; the text before the first ":"
// is the user name, the rest the password. User name and password are
// compared in constant time, lengths included, so the time taken says nothing
// about the stored values. An accepted request is passed on; any other gets
// 401 with the challenge and the body "Unauthorized" (when the body is still
// empty) as an answer, not an error. A request that sent an Authorization
// header and was refused counts against its client address as
// AuthThrottleOptions says; one without the header (a browser's first
// request, before it asks) does not.
Handler BasicAuth(BasicAuthOptions options);

// The same authentication as one object: the middleware step, and the
// question a server asks before it reads a request's body (Server::
// TakeBodies), so that only a request the step will let through has its
// body read. Copies share one state (the throttle's tables).
class BasicAuthGuard {
 public:
  explicit BasicAuthGuard(BasicAuthOptions options);
  // The middleware step, as BasicAuth gives it.
  Handler Step() const;
  // Whether the step would pass this request now: credentials accepted,
  // the client not held by the throttle. Counts nothing.
  bool Passes(const Ctx& ctx) const;

 private:
  std::shared_ptr<const void> state_;
};

// A request that changes something (any method but GET, HEAD and OPTIONS)
// is answered 403 "Forbidden" and goes no further unless its origin is the
// site's own: the Origin header (exactly one line) must be scheme "://" host
// [":" port] as browsers send it, with the request's scheme (RequestScheme)
// and the Host header's host (letter case aside) and port (the scheme's
// default when either leaves it out); without an Origin the Referer's
// scheme, host and port count, and a Referer with user information is
// refused. A request with neither header passes: only browsers send them,
// and browsers always send one of them on a cross-site form post. Behind a
// reverse proxy this needs the Host header passed through and, for TLS, the
// proxy trusted for its X-Forwarded-Proto.
Handler SameOrigin(std::shared_ptr<const TrustedProxies> proxies = nullptr);

namespace detail {

// The credentials of an Authorization header by the acceptance rules above.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// The scheme, host and port an Origin or a Referer names.
struct Origin {
  std::string_view scheme;  // "http" or "https"
  std::string_view host;
  unsigned port = 0;  // the scheme's default when the text gives none
};
// An Origin value as browsers send it: "http" or "https", "://", a host and
// an optional port, and nothing else. Nothing for any other text ("null",
// user information, a path, a trailing "/").
std::optional<Origin> ParseOrigin(std::string_view text);
// The origin of a Referer: an absolute http or https address without user
// information; its path, query and fragment aside.
std::optional<Origin> ParseRefererOrigin(std::string_view text);

// What the same-origin check looks at.
struct OriginCheck {
  std::string_view method;
  std::string_view origin;       // the first Origin line ("" when none)
  std::size_t origin_lines = 0;  // how many Origin lines came
  std::string_view referer;
  std::string_view host;    // the Host header
  std::string_view scheme;  // RequestScheme
};
// True when such a request may pass the same-origin check.
bool SameOriginAllowed(const OriginCheck& request);

// Whether a text is one IPv4 or IPv6 address.
bool ValidAddress(std::string_view text);

// A client address as the throttle counts it: IPv4 (however written) as
// its IPv4-mapped IPv6 form, IPv6 cut to its /64. A text that is no address
// counts as one shared client.
using ClientKey = std::array<unsigned char, 16>;
ClientKey ClientKeyOf(std::string_view address);

// The failure tables of AuthThrottleOptions; safe from every thread.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailureThrottle(AuthThrottleOptions options);
  // How long `client` must still wait before it may try again by its own
  // refusals (zero: it may try now). For a request without credentials.
  std::chrono::milliseconds Wait(std::string_view client, Clock::time_point now);
  // The same for an attempt (a request with credentials), the total bound
  // included; when it returns zero the attempt has taken a token of the
  // total, and Succeeded or Failed must follow.
  std::chrono::milliseconds Admit(std::string_view client, Clock::time_point now);
  // Whether an attempt of `client` would be looked at now (Admit's answer
  // without taking anything).
  bool WouldAdmit(std::string_view client, Clock::time_point now);
  // Counts a refused attempt of `client`.
  void Failed(std::string_view client, Clock::time_point now);
  // An accepted attempt: its token goes back and `client` is trusted.
  void Succeeded(std::string_view client, Clock::time_point now);
  std::size_t size();  // clients with a count

 private:
  struct Entry {
    Clock::time_point start;
    std::size_t failures = 0;
  };
  struct KeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept;
  };
  std::chrono::milliseconds WaitOf(const ClientKey& key, Clock::time_point now) const;
  std::chrono::milliseconds TotalWait(const ClientKey& key, Clock::time_point now);
  bool Trusted(const ClientKey& key, Clock::time_point now) const;
  void Refill(Clock::time_point now);

  const AuthThrottleOptions options_;
  std::mutex mu_;
  std::unordered_map<ClientKey, Entry, KeyHash> table_;
  std::unordered_map<ClientKey, Clock::time_point, KeyHash> trusted_;
  // The total bound's tokens, in thousandths of a refusal, and when they
  // were last refilled.
  std::uint64_t tokens_milli_ = 0;
  Clock::time_point refilled_{};
  bool started_ = false;
};

// Checks credentials against a user table in time that depends neither on
// the stored values nor on where the given ones differ from them.
class CredentialCheck {
 public:
  explicit CredentialCheck(const std::map<std::string, std::string>& users);
  bool Accepts(std::string_view user, std::string_view password) const;

 private:
  struct Entry {
    unsigned char user[32];
    unsigned char password[32];
  };
  std::vector<Entry> entries_;
};

}  // namespace detail

}  // namespace platform::http
