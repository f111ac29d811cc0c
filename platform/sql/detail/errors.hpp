#pragma once

// The error numbers of MariaDB's client library that the pool and its errors
// tell apart, and the text of a failure with its number. Private to
// platform/sql.

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::sql::detail {

// Client error numbers (CR_*) start at 2000; server errors are below.
inline constexpr unsigned kClientErrorFirst = 2000;
inline constexpr unsigned kClientErrorLast = 2999;
inline constexpr unsigned kConnectionError = 2002;  // CR_CONNECTION_ERROR: no connection made
inline constexpr unsigned kHostError = 2003;        // CR_CONN_HOST_ERROR: no connection made
inline constexpr unsigned kUnknownHost = 2005;      // CR_UNKNOWN_HOST: no connection made
inline constexpr unsigned kServerGone = 2006;  // CR_SERVER_GONE_ERROR: the request was not sent
inline constexpr unsigned kServerLost = 2013;  // CR_SERVER_LOST: the answer did not come

inline bool IsClientError(unsigned no) { return no >= kClientErrorFirst && no <= kClientErrorLast; }

// A failure numbered `no` with the server's or the client library's text:
// "Error 1062: Duplicate entry ...".
Error ErrorOf(unsigned no, const char* text);

// `s` in double quotes, with `"` and `\` escaped, as messages show a value.
std::string Quote(std::string_view s);

// ErrorOf's texts begin with this; ServerErrorNumber reads the number back.
inline constexpr std::string_view kErrorPrefix = "Error ";

}  // namespace platform::sql::detail
