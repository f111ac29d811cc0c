#pragma once

// The interface that tells the other instances over one database to empty
// their page caches (CACHE_SYNC=db).

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace quillmere::interfaces {

// Tells the other instances of the blog that share the database to empty
// their page caches: after a change is stored and the own cache flushed.
class ICacheSync {
 public:
  virtual ~ICacheSync() = default;
  virtual boost::asio::awaitable<platform::Error> Publish(platform::Context ctx) const = 0;
};

}  // namespace quillmere::interfaces
