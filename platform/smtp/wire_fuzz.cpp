// Fuzz target: base64 decoding as the SMTP client does it never faults and round-trips what it
// accepts; what DotStuff makes always ends with the terminating line, never holds a bare LF and
// never holds a line that is a lone "." before its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/base64.hpp"
#include "platform/smtp/detail/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace platform::smtp;
  using platform::base64::Decode;
  using platform::base64::Encode;
  using platform::base64::LineEnds;
  auto round = Decode(Encode(in), LineEnds::kSkip);
  if (!round || *round != in) std::abort();
  if (auto decoded = Decode(in, LineEnds::kSkip)) {
    auto again = Decode(Encode(*decoded), LineEnds::kSkip);
    if (!again || *again != *decoded) std::abort();
  }
  std::string wire = DotStuff(in);
  if (!wire.ends_with("\r\n.\r\n") && wire != "\r\n.\r\n") std::abort();
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\n' && (i == 0 || wire[i - 1] != '\r')) std::abort();
  }
  if (wire.find("\r\n.\r\n") != wire.size() - 5) std::abort();
  if (wire.starts_with(".\r\n")) std::abort();
  return 0;
}
