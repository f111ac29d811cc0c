// The pure parts of basic authentication and the same-origin check: header
// parsing, the constant-time credential check. Kept apart from the
// middleware so the fuzz target builds them without the server.

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/detail/router.hpp"

namespace platform::http {

namespace detail {

namespace {

void Sha256(std::string_view text, unsigned char (&out)[32]) {
  unsigned int size = 0;
  // EVP_Digest with SHA-256 cannot fail on a buffer in memory short of an
  // allocation failure; the output is then cleared, which matches nothing a
  // real digest would.
  if (EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    std::fill(std::begin(out), std::end(out), 0);
  }
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  // The sixth character is dropped without being looked at. Requiring more than six leaves at
  // least one character to decode, so a bare "Basic " is refused here.
  if (header.size() <= 6 || !text::IEquals(header.substr(0, 5), "basic")) return std::nullopt;
  std::optional<std::string> decoded = base64::Decode(header.substr(6));
  if (!decoded) return std::nullopt;
  // Only the first colon splits: "a:b:c" gives user "a" and password "b:c". A colon at the very
  // end gives an empty password, which is still a pair.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

namespace {

std::optional<Origin> OriginOf(std::string_view scheme, std::string_view authority) {
  Origin out;
  if (scheme == "http") {
    out.scheme = "http";
    out.port = 80;
  } else if (scheme == "https") {
    out.scheme = "https";
    out.port = 443;
  } else {
    return std::nullopt;
  }
  // ParseHost refuses user information ("@"), paths and lists.
  std::optional<HostPort> host = ParseHost(authority);
  if (!host) return std::nullopt;
  out.host = host->host;
  if (host->port) out.port = *host->port;
  return out;
}

}  // namespace

// Everything after "://" goes to the host parser, so even a lone trailing slash makes the origin
// unreadable.
std::optional<Origin> ParseOrigin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  return OriginOf(text.substr(0, sep), text.substr(sep + 3));
}

std::optional<Origin> ParseRefererOrigin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  return OriginOf(text.substr(0, sep), rest.substr(0, rest.find_first_of("/?#")));
}

bool SameOriginAllowed(const OriginCheck& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  // With several Origin lines there is no single value to compare, so the request is refused
  // whatever they say.
  if (r.origin_lines > 1) return false;
  std::optional<Origin> named;
  // A single empty Origin line still counts as an Origin: it fails to parse and the request is
  // refused, rather than falling through to the Referer.
  if (r.origin_lines == 1 || !r.origin.empty()) {
    named = ParseOrigin(r.origin);
  } else if (!r.referer.empty()) {
    named = ParseRefererOrigin(r.referer);
  } else {
    return true;
  }
  if (!named) return false;
  std::optional<HostPort> host = ParseHost(r.host);
  if (!host) return false;
  // A Host without a port gets the default of the request's scheme, so "blog.example" and
  // "blog.example:443" are the same under https.
  const unsigned port = host->port ? *host->port : (r.scheme == "https" ? 443u : 80u);
  return named->scheme == r.scheme && text::IEquals(named->host, host->host) && named->port == port;
}

// ---------------------------------------------------------- trusted proxies

namespace {

using Address = std::array<unsigned char, 16>;

// An IPv4 address as its IPv6-mapped form, an IPv6 address as it is.
std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string and a view has no terminator. The size bound leaves room
  // in buf for the one added below.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address out{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, buf, v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, buf, out.data()) == 1) return out;
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidAddress(std::string_view text) { return ParseAddress(text).has_value(); }

// ---------------------------------------------------------- failure throttle

ClientKey ClientKeyOf(std::string_view address) {
  std::optional<Address> a = ParseAddress(address);
  if (!a) {
    ClientKey none;
    // Every unreadable address shares this one key. No parsed address can produce it: mapped IPv4
    // keys start with zeros and the other keys end in eight zero bytes.
    none.fill(0xff);
    return none;
  }
  // IPv4 addresses must be exempt from the cut below: their first eight bytes are all zero, so
  // cutting them to a /64 would count every IPv4 client as one.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv6 address that is not an IPv4 one counts by its /64.
  if (std::memcmp(a->data(), kMapped, sizeof kMapped) != 0) std::fill(a->begin() + 8, a->end(), 0);
  return *a;
}

std::size_t FailureThrottle::KeyHash::operator()(const ClientKey& k) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

FailureThrottle::FailureThrottle(AuthThrottleOptions options) : options_(options) {}

// The caller must hold mu_. An expired entry reads as no wait but stays in the table until Failed
// restarts or removes it. With a 600 s window begun at 0 s and the limit reached at 9 s, the wait
// is 591 s.
std::chrono::milliseconds FailureThrottle::WaitOf(const ClientKey& key,
                                                  Clock::time_point now) const {
  auto it = table_.find(key);
  if (it == table_.end()) return std::chrono::milliseconds(0);
  const Entry& e = it->second;
  if (e.failures < options_.max_failures) return std::chrono::milliseconds(0);
  const Clock::time_point end = e.start + options_.window;
  if (now >= end) return std::chrono::milliseconds(0);
  // Rounded up, because callers read zero as free and a remaining fraction of a millisecond must
  // not look like that.
  return std::chrono::ceil<std::chrono::milliseconds>(end - now);
}

bool FailureThrottle::Trusted(const ClientKey& key, Clock::time_point now) const {
  auto it = trusted_.find(key);
  return it != trusted_.end() && now - it->second < options_.trusted_for;
}

// Token bucket shared by all clients that are not trusted, counted in thousandths of a token; mu_
// must be held. The first call fills it and starts its clock.
void FailureThrottle::Refill(Clock::time_point now) {
  const std::uint64_t full = std::uint64_t{options_.max_total_failures} * 1000;
  if (!started_) {
    started_ = true;
    tokens_milli_ = full;
    refilled_ = now;
    return;
  }
  // A full bucket saves up no credit for idle time, and a time that runs backwards adds nothing. A
  // total of zero also ends here, which keeps full from being a zero divisor further down.
  if (now <= refilled_ || tokens_milli_ >= full) {
    if (tokens_milli_ >= full) refilled_ = std::max(refilled_, now);
    return;
  }
  // max_total_failures tokens a window: one thousandth of a token per
  // window / (1000 * max_total_failures) of time. Only whole thousandths
  // are added, and the clock moves on by exactly what they took, so no
  // fraction is lost.
  const auto window_us = std::chrono::duration_cast<std::chrono::microseconds>(options_.window);
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - refilled_);
  const std::uint64_t w = static_cast<std::uint64_t>(std::max<std::int64_t>(window_us.count(), 1));
  // Multiplying first keeps the precision. With 5 tokens per 60 s, full is 5000, and 12 s give
  // 12000000 * 5000 / 60000000 = 1000, one whole token.
  const std::uint64_t add = static_cast<std::uint64_t>(elapsed_us.count()) * full / w;
  // refilled_ stays put here, so frequent calls with tiny gaps still add up to a thousandth in the
  // end.
  if (add == 0) return;
  tokens_milli_ = std::min(full, tokens_milli_ + add);
  refilled_ += std::chrono::microseconds(add * w / full);
  if (tokens_milli_ >= full) refilled_ = now;
}

std::chrono::milliseconds FailureThrottle::TotalWait(const ClientKey& key, Clock::time_point now) {
  if (Trusted(key, now)) return std::chrono::milliseconds(0);
  Refill(now);
  if (tokens_milli_ >= 1000) return std::chrono::milliseconds(0);
  // With a total of zero no token ever arrives; the window stands in as the wait and the division
  // below is avoided.
  if (options_.max_total_failures == 0) return options_.window;
  const double per_token_ms = static_cast<double>(options_.window.count()) /
                              static_cast<double>(options_.max_total_failures);
  // The cast truncates, so one millisecond is added to keep the wait from ending before the token
  // is there. An empty bucket at 5 per 60 s gives 12000 + 1 = 12001 ms.
  const auto ms =
      static_cast<std::int64_t>(per_token_ms * static_cast<double>(1000 - tokens_milli_) / 1000.0) +
      1;
  return std::chrono::milliseconds(ms);
}

// Looks only at the client's own failures, not at the shared total, and takes no token.
std::chrono::milliseconds FailureThrottle::Wait(std::string_view client, Clock::time_point now) {
  const ClientKey key = ClientKeyOf(client);
  std::lock_guard lock(mu_);
  return WaitOf(key, now);
}

// The token is taken before the outcome is known, so attempts running at once cannot share one.
// Succeeded gives it back; Failed leaves it spent.
std::chrono::milliseconds FailureThrottle::Admit(std::string_view client, Clock::time_point now) {
  const ClientKey key = ClientKeyOf(client);
  std::lock_guard lock(mu_);
  // The client's own lock is tested first, so a locked address uses up none of the shared tokens.
  if (std::chrono::milliseconds wait = WaitOf(key, now); wait.count() > 0) return wait;
  if (std::chrono::milliseconds wait = TotalWait(key, now); wait.count() > 0) return wait;
  // For a client that is not trusted, TotalWait returned zero only because at least 1000
  // thousandths were there, so this unsigned subtraction cannot wrap.
  if (!Trusted(key, now)) tokens_milli_ -= 1000;
  return std::chrono::milliseconds(0);
}

// Applies the same two tests as Admit without taking a token, so a later Admit may still answer
// differently.
bool FailureThrottle::WouldAdmit(std::string_view client, Clock::time_point now) {
  const ClientKey key = ClientKeyOf(client);
  std::lock_guard lock(mu_);
  return WaitOf(key, now).count() == 0 && TotalWait(key, now).count() == 0;
}

void FailureThrottle::Failed(std::string_view client, Clock::time_point now) {
  const ClientKey key = ClientKeyOf(client);
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    // Besides turning the counts off, this guarantees that the table is not empty when the oldest
    // entry is looked for below.
    if (options_.max_clients == 0) return;
    if (table_.size() >= options_.max_clients) {
      std::erase_if(table_,
                    [&](const auto& kv) { return now - kv.second.start >= options_.window; });
    }
    if (table_.size() >= options_.max_clients) {
      // Still full: the count that began longest ago makes room. Its client
      // may guess again sooner, but only within the total bound.
      auto oldest = std::min_element(
          table_.begin(), table_.end(),
          [](const auto& x, const auto& y) { return x.second.start < y.second.start; });
      table_.erase(oldest);
    }
    it = table_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // The window is fixed from its first failure and does not slide: further failures raise the
  // count but do not prolong the lock.
  if (e.failures == 0 || now - e.start >= options_.window) {
    e.start = now;
    e.failures = 0;
  }
  ++e.failures;
}

void FailureThrottle::Succeeded(std::string_view client, Clock::time_point now) {
  const ClientKey key = ClientKeyOf(client);
  std::lock_guard lock(mu_);
  // This must come before trusted_ is updated. Admit took no token from a client that was already
  // trusted, so only others get one back. The client's failure count is left as it is.
  if (!Trusted(key, now)) {
    Refill(now);
    tokens_milli_ =
        std::min(std::uint64_t{options_.max_total_failures} * 1000, tokens_milli_ + 1000);
  }
  if (options_.max_trusted == 0) return;
  // A client already in the table only has its time renewed, so nobody is evicted for it.
  if (!trusted_.contains(key) && trusted_.size() >= options_.max_trusted) {
    auto oldest =
        std::min_element(trusted_.begin(), trusted_.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    trusted_.erase(oldest);
  }
  trusted_[key] = now;
}

std::size_t FailureThrottle::size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

// Only digests are kept, not the texts. Their fixed length lets credentials of any length be
// compared over the same 32 bytes.
CredentialCheck::CredentialCheck(const std::map<std::string, std::string>& users) {
  entries_.reserve(users.size());
  for (const auto& [user, password] : users) {
    Entry& e = entries_.emplace_back();
    Sha256(user, e.user);
    Sha256(password, e.password);
  }
}

bool CredentialCheck::Accepts(std::string_view user, std::string_view password) const {
  unsigned char given_user[32];
  unsigned char given_password[32];
  Sha256(user, given_user);
  Sha256(password, given_password);
  // Every entry is compared in full, both digests each time, so neither the
  // position of a difference nor which entry matched shows in the time.
  int matched = 0;
  for (const Entry& e : entries_) {
    const int same_user = CRYPTO_memcmp(e.user, given_user, sizeof given_user) == 0;
    const int same_password = CRYPTO_memcmp(e.password, given_password, sizeof given_password) == 0;
    // The bitwise operators evaluate both sides, where && and || could stop early. Both digests
    // must match in the same entry, so one user's password does not work for another.
    matched |= same_user & same_password;
  }
  return matched != 0;
}

}  // namespace detail

std::optional<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  list = detail::Trim(list);
  if (list.empty()) return out;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::optional<detail::Address> a = detail::ParseAddress(detail::Trim(list.substr(0, comma)));
    if (!a) return std::nullopt;
    out.addresses_.push_back(*a);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  if (addresses_.empty()) return false;
  std::optional<detail::Address> a = detail::ParseAddress(address);
  return a && std::find(addresses_.begin(), addresses_.end(), *a) != addresses_.end();
}

}  // namespace platform::http
