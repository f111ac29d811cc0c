#include "internal/services/handler/flush.hpp"

#include "internal/services/handler/handler.hpp"
#include "platform/sql/replicas.hpp"

namespace quillmere::handler {

boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx, Refresh refresh) {
  interfaces::ICache& cache = app.GetCacheService();
  // With replicas, readers of this instance see the change from the moment
  // the cache is emptied: from then on only a replica that has applied the
  // primary's position after the change answers them (the primary until
  // one has). The refresh below reads the primary, as everything under
  // /admin does. Without the position (the primary stopped answering) the
  // replicas must reach whatever the primary has once it answers again.
  if (platform::sql::Replicas* replicas = app.GetReplicas()) {
    auto position = co_await replicas->PrimaryPosition(ctx.Context());
    replicas->Require(position ? std::move(*position) : std::string());
  }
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
