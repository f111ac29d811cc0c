// The DATA encoding of the SMTP conversation.

#include "platform/smtp/detail/wire.hpp"

namespace platform::smtp {

// Encodes a message for DATA in one pass over its bytes, tracking line starts so that leading dots
// are doubled and a bare LF becomes CR LF. For example, "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string DotStuff(std::string_view msg) {
  enum { kBegin, kBeginLine, kCR, kData } state = kBegin;
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  for (char c : msg) {
    switch (state) {
      case kBegin:
      case kBeginLine:
        state = kData;
        if (c == '.') out += '.';
        [[fallthrough]];
      case kData:
        if (c == '\r') state = kCR;
        if (c == '\n') {
          out += '\r';
          state = kBeginLine;
        }
        break;
      case kCR:
        state = kData;
        if (c == '\n') state = kBeginLine;
        break;
    }
    out += c;
  }
  // Completes an unfinished last line, because the terminating dot must stand on its own line;
  // after a lone CR just the LF is missing.
  switch (state) {
    case kBegin:
    case kData:
      out += "\r\n";
      break;
    case kCR:
      out += '\n';
      break;
    case kBeginLine:
      break;
  }
  out += ".\r\n";
  return out;
}

}  // namespace platform::smtp
