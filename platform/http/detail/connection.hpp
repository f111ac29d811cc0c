#pragma once

// One connection's life. Private to platform/http: server.cpp spawns it for
// each accepted socket, connection.cpp holds it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/detail/server_core.hpp"

namespace platform::http::detail {

// Serves the requests of `sock` until the peer goes, a time limit passes or
// an answer closes it. Counts itself out of `s.connections` when it ends
// (the acceptor counted it in).
boost::asio::awaitable<void> Serve(ServerCore& s, boost::asio::ip::tcp::socket sock);

}  // namespace platform::http::detail
