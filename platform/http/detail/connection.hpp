#pragma once

// One connection's life. Private to platform/http: server.cpp spawns it for
// each accepted socket, connection.cpp holds it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "platform/http/detail/server_core.hpp"

namespace platform::http::detail {

// Serves the requests of `sock` until the peer goes, a time limit passes or
// an answer closes it. Counts itself out of `s.connections` when it ends
// (the acceptor counted it in).
// `loop` is the index of the event loop it runs on (its list in s.idle);
// `address`, when set, is counted in s.per_address and counted out at the
// end.
boost::asio::awaitable<void> Serve(ServerCore& s, boost::asio::ip::tcp::socket sock,
                                   std::size_t loop, std::optional<AddressKey> address);

// Answers 503 "Service Unavailable" at once and closes (after reading what
// the client still sends for a moment): a connection the server has no room
// for. Counted in s.connections like one served, and `address` as Serve's.
boost::asio::awaitable<void> RefuseBusy(ServerCore& s, boost::asio::ip::tcp::socket sock,
                                        std::optional<AddressKey> address);

// Closes up to `n` of the oldest idle connections of `list`. Runs on the
// list's own event loop.
void CloseOldestIdle(IdleList& list, std::size_t n);

}  // namespace platform::http::detail
