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

  // Origin: what parses is a part of the text, and a request whose Origin
  // is the text passes exactly when the Host is that host and port.
  if (std::optional<Origin> o = ParseOrigin(text)) {
    Check(o->host.data() >= text.data() &&
          o->host.data() + o->host.size() <= text.data() + text.size());
    const std::string host = std::string(o->host) + ":" + std::to_string(o->port);
    Check(SameOriginAllowed({"POST", text, 1, "", host, o->scheme}));
    Check(!SameOriginAllowed({"POST", text, 2, "", host, o->scheme}));
  } else {
    Check(!SameOriginAllowed({"POST", text, 1, "", "x", "http"}));
  }
  Check(SameOriginAllowed({"GET", text, 2, text, "x", "http"}));
  (void)platform::http::TrustedProxies::Parse(text);
  return 0;
}
