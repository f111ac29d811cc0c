#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler {

// Empties the page cache after a stored change: this instance's cache, then,
// with CACHE_SYNC=db, every other instance's through the database. A failure
// to tell the others is returned (the change itself is stored and this
// instance already shows it).
boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx);

}  // namespace quillmere::handler
