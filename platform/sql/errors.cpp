// The errors of the pool: the text of a failure with its number, the number
// read back, and which failures may have changed the store.

#include "platform/sql/detail/errors.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/sql/db.hpp"

namespace platform::sql {

namespace detail {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Error ErrorOf(unsigned no, const char* text) {
  return Error(fmt::format("Error {}: {}", no, text));
}

}  // namespace detail

namespace {

using detail::IsClientError;
using detail::kClientErrorFirst;
using detail::kConnectionError;
using detail::kErrorPrefix;
using detail::kHostError;
using detail::kServerGone;
using detail::kUnknownHost;

// The number an ErrorOf text begins with (server's or client's); 0 for any
// other text.
unsigned ErrorNumber(const Error& err) {
  std::string_view text = err.Text();
  if (!text.starts_with(kErrorPrefix)) return 0;
  text.remove_prefix(kErrorPrefix.size());
  unsigned no = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 5 && text[digits] >= '0' && text[digits] <= '9') {
    no = no * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || text.substr(digits, 2) != ": ") return 0;
  return no;
}

}  // namespace

unsigned ServerErrorNumber(const Error& err) {
  unsigned no = ErrorNumber(err);
  return no < kClientErrorFirst ? no : 0;
}

bool MayHaveChanged(const Error& err) {
  if (!err || err == BusyError || err == CancelledError) return false;
  switch (unsigned no = ErrorNumber(err)) {
    case 0:
      return true;  // this layer's own errors: not worth telling apart
    case kConnectionError:
    case kHostError:
    case kUnknownHost:
    case kServerGone:
      return false;
    default:
      return IsClientError(no);
  }
}

bool IsConnectionFault(const Error& err) {
  if (!err) return false;
  if (err == BusyError || err == DeadlineError) return true;
  switch (unsigned no = ErrorNumber(err)) {
    case 1040:  // too many connections
    case 1044:  // access to the database denied
    case 1045:  // access denied
    case 1049:  // unknown database
    case 1053:  // the server is shutting down
    case 1129:  // the host is blocked
    case 1130:  // the host may not connect
    case 1927:  // the connection was killed
      return true;
    default:
      return IsClientError(no);
  }
}

}  // namespace platform::sql
