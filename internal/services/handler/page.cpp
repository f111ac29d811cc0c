#include "internal/services/handler/page.hpp"

#include <any>
#include <memory>
#include <string>
#include <utility>

namespace quillmere::handler {

using PageData = std::shared_ptr<const platform::view::Map>;

namespace {

// The page data stored under `key`, or null on a miss. The map is handed
// out under the entry's own reference, which keeps it alive: a hit counts
// one reference up and down, not two (every thread's hits touch the same
// counts).
PageData Cached(const interfaces::ICache& cache, std::string_view key) {
  interfaces::ICache::Value hit = cache.Get(key);
  if (!hit) return nullptr;
  const PageData* data = std::any_cast<PageData>(hit.get());
  if (!data || !*data) return nullptr;
  return PageData(std::move(hit), data->get());
}

}  // namespace

boost::asio::awaitable<platform::Error> CachedPage(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build) {
  interfaces::ICache& cache = app.GetCacheService();
  // The key of a lookup is put together in the thread's own buffer, which
  // keeps its storage from one request to the next; a miss takes its own
  // copy before anything here waits.
  thread_local std::string lookup;
  lookup.assign(prefix).append(slug);
  PageData data = Cached(cache, lookup);
  if (!data) {
    std::string key = lookup;
    // Noted before the store is read: a flush from here on means the rows
    // read may be older than the change that flushed.
    interfaces::ICache::Gen gen = cache.Generation();
    auto built = co_await build();
    if (!built) co_return built.error();
    // From here on the map is shared and never changed.
    data = std::make_shared<const platform::view::Map>(std::move(built->data));
    if (built->keep) cache.SetIfGeneration(std::move(key), data, gen);
  }
  co_return ctx.Render(name, platform::view::Value(std::move(data)), "_layout");
}

}  // namespace quillmere::handler
