// The pure parts of basic authentication and the same-origin check: header
// parsing, the constant-time credential check. Kept apart from the
// middleware so the fuzz target builds them without the server.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"
#include "platform/http/basic_auth.hpp"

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
  if (header.size() <= 6 || !text::IEquals(header.substr(0, 5), "basic")) return std::nullopt;
  std::optional<std::string> decoded = base64::Decode(header.substr(6));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string_view OriginAuthority(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return rest;
}

bool SameOriginAllowed(std::string_view method, std::string_view origin, std::string_view referer,
                       std::string_view host) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
  std::string_view named = !origin.empty() ? origin : referer;
  if (named.empty()) return true;
  std::string_view authority = OriginAuthority(named);
  return !authority.empty() && text::IEquals(authority, host);
}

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
    matched |= same_user & same_password;
  }
  return matched != 0;
}

}  // namespace detail

}  // namespace platform::http
