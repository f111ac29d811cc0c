#pragma once

// Basic authentication, the trusted proxies and the same-origin check of
// the administration area.

#include <array>
#include <chrono>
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

// Guessing a password: a client address whose refused attempts reach
// `max_failures` within `window` (counted from its first refusal) gets 429
// with Retry-After, without its credentials being looked at, until that
// window ends; then it starts afresh. A success clears nothing. The table
// holds at most `max_clients` addresses; clients beyond it (once expired
// entries are gone) share one entry, so a flood of addresses is throttled
// together rather than forgotten.
struct AuthThrottleOptions {
  std::size_t max_failures = 10;
  std::chrono::milliseconds window{10 * 60 * 1000};
  std::size_t max_clients = 4096;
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

// The failure table of AuthThrottleOptions; safe from every thread.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailureThrottle(AuthThrottleOptions options);
  // How long `client` must still wait before it may try again (zero: it may
  // try now).
  std::chrono::milliseconds Wait(std::string_view client, Clock::time_point now);
  // Counts a refused attempt of `client`.
  void Failed(std::string_view client, Clock::time_point now);
  std::size_t size();  // addresses in the table

 private:
  struct Entry {
    Clock::time_point start;
    std::size_t failures = 0;
  };
  Entry* Find(std::string_view client);
  std::chrono::milliseconds WaitOf(const Entry& e, Clock::time_point now) const;

  const AuthThrottleOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  Entry overflow_;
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
