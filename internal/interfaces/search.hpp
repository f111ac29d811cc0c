#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::interfaces {

class IApp;

// The search over the articles readers see (SEARCH=on).
class ISearch {
 public:
  virtual ~ISearch() = default;
  // Brings the index up to the store after a change, and answers once it
  // shows the change or after its time limit (the update then goes on).
  virtual boost::asio::awaitable<platform::Error> Refresh(platform::Context ctx) const = 0;
  // The same without waiting: another instance changed the store.
  virtual void RefreshSoon() const = 0;
  // GET /search?q=… — the results page.
  virtual platform::http::Handler PageHandler(const IApp& app) const = 0;
};

}  // namespace quillmere::interfaces
