#include "internal/services/handler/page.hpp"

#include <any>
#include <utility>

namespace quillmere::handler {

using PageData = std::shared_ptr<const platform::view::Map>;

namespace {

// The page data stored under `key`, or null on a miss.
PageData Cached(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const PageData* data = std::any_cast<PageData>(hit.get());
  return data ? *data : nullptr;
}

}  // namespace

boost::asio::awaitable<platform::Error> CachedPage(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx, std::string key,
                                                   std::string_view name, PageBuild build) {
  interfaces::ICache& cache = app.GetCacheService();
  PageData data = Cached(cache, key);
  if (!data) {
    // Noted before the store is read: a flush from here on means the rows
    // read may be older than the change that flushed.
    interfaces::ICache::Gen gen = cache.Generation();
    auto built = co_await build();
    if (!built) co_return built.error();
    // From here on the map is shared and never changed.
    data = std::make_shared<const platform::view::Map>(std::move(built->data));
    if (built->keep) cache.SetIfGeneration(std::move(key), data, gen);
  }
  co_return ctx.Render(name, platform::view::Value(data), "_layout");
}

}  // namespace quillmere::handler
