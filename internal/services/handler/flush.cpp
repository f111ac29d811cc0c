#include "internal/services/handler/flush.hpp"

#include "internal/services/handler/handler.hpp"

namespace quillmere::handler {

boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx) {
  // The entries every reader meets first are read anew before the flush and
  // stored with it, so readers do not all wait for them after the change.
  interfaces::ICache& cache = app.GetCacheService();
  const interfaces::ICache::Gen gen = cache.Generation();
  auto fresh = co_await RebuiltSharedEntries(app, ctx.Context());
  cache.FlushAllKeeping(std::move(fresh), gen);
  if (const interfaces::ICacheSync* sync = app.GetCacheSync()) {
    co_return co_await sync->Publish(ctx.Context());
  }
  co_return platform::Error();
}

}  // namespace quillmere::handler
