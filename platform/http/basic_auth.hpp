#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

struct BasicAuthOptions {
  // User name to password. User names are compared exactly (letter case
  // counts).
  std::map<std::string, std::string> users;
  // Named in the challenge: WWW-Authenticate: basic realm=<realm>.
  std::string realm = "Restricted";
};

// HTTP basic authentication. The Authorization header is accepted when it is
// longer than six characters, its first five are "basic" (letter case aside),
// and everything after the sixth (which is skipped unseen) is standard Base64
// with padding whose decoded text holds a ":"; the text before the first ":"
// is the user name, the rest the password. User name and password are
// compared in constant time, lengths included, so the time taken says nothing
// about the stored values. An accepted request is passed on; any other gets
// 401 with the challenge and the body "Unauthorized" (when the body is still
// empty) as an answer, not an error.
Handler BasicAuth(BasicAuthOptions options);

// A request that changes something (any method but GET, HEAD and OPTIONS)
// whose Origin header, or without one its Referer, names another host[:port]
// than the request's Host header (letter case aside) is answered 403
// "Forbidden" and goes no further. A request with neither header passes: only
// browsers send them, and browsers always send one of them on a cross-site
// form post. Behind a reverse proxy this needs the Host header passed through.
Handler SameOrigin();

namespace detail {

// The credentials of an Authorization header by the acceptance rules above.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// The host[:port] an Origin or Referer value names ("" when it names none).
std::string_view OriginAuthority(std::string_view origin);

// True when a request with this method, Origin, Referer and Host may pass
// the same-origin check.
bool SameOriginAllowed(std::string_view method, std::string_view origin, std::string_view referer,
                       std::string_view host);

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
