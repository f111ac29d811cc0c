#include "internal/services/handler/flush.hpp"

#include "internal/services/handler/handler.hpp"

namespace quillmere::handler {

boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx, Refresh refresh) {
  interfaces::ICache& cache = app.GetCacheService();
  if (refresh == Refresh::kNone) {
    cache.FlushAll();
  } else {
    // The pages the cache holds are read anew before the flush and stored
    // with it, so readers do not all wait for the store after the change. A
    // flush by anyone else meanwhile drops them (their rows may predate
    // that change).
    const interfaces::ICache::Gen gen = cache.Generation();
    auto fresh = co_await RebuiltEntries(app, ctx.Context(),
                                         std::chrono::steady_clock::now() + kRefreshBudget);
    cache.FlushAllKeeping(std::move(fresh), gen);
  }
  if (const interfaces::ICacheSync* sync = app.GetCacheSync()) {
    co_return co_await sync->Publish(ctx.Context());
  }
  co_return platform::Error();
}

}  // namespace quillmere::handler
