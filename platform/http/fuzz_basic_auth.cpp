// libFuzzer target for what the administration area does with a request's
// own headers before any page runs: the Authorization header's parser with
// the shared Base64 decoder, and the same-origin check's reading of Origin and
// Referer. The properties below must hold for any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/base64.hpp"
#include "platform/http/basic_auth.hpp"

namespace {

using namespace platform::http::detail;

void Check(bool ok) {
  if (!ok) std::abort();
}

using platform::base64::Decode;
using platform::base64::Encode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Decoding: what decodes comes back to the same text when encoded again,
  // up to bits left over in the last character.
  if (std::optional<std::string> decoded = Decode(text)) {
    Check(decoded->size() == text.size() / 4 * 3 - (text.ends_with("==")  ? 2
                                                    : text.ends_with('=') ? 1
                                                                          : 0));
    const std::string again = Encode(*decoded);
    Check(again.size() == text.size());
    Check(Decode(again) == decoded);
  }
  // Encoding anything decodes back to it.
  Check(Decode(Encode(text)) == std::string(text));

  // The header: user and password are the decoded text split at its first
  // colon; the user name never holds one.
  if (std::optional<Credentials> c = ParseBasicAuthorization(text)) {
    Check(c->user.find(':') == std::string::npos);
    Check(text.size() > 6);
    Check(Decode(text.substr(6)) == c->user + ":" + c->password);
  }
  // Any pair put into a header comes back out of it.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos &&
      text.substr(0, colon).find(':') == std::string_view::npos) {
    std::optional<Credentials> c = ParseBasicAuthorization("Basic " + Encode(text));
    Check(c && c->user == text.substr(0, colon) && c->password == text.substr(colon + 1));
  }

  // Origin: the authority is a part of the text, and a request whose Origin
  // is the text passes only when its Host is that authority.
  const std::string_view authority = OriginAuthority(text);
  Check(authority.empty() || (authority.data() >= text.data() &&
                              authority.data() + authority.size() <= text.data() + text.size()));
  Check(SameOriginAllowed("POST", text, "", authority) == (!authority.empty() || text.empty()));
  Check(SameOriginAllowed("GET", text, text, "x"));
  return 0;
}
