#include "internal/services/handler/page.hpp"

#include <memory>
#include <string>
#include <utility>

namespace quillmere::handler {

using PageData = std::shared_ptr<const platform::view::Map>;

boost::asio::awaitable<platform::Error> CachedPage(interfaces::ICache& cache,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build) {
  // The key of a lookup is put together in the thread's own buffer, which
  // keeps its storage from one request to the next; a miss takes its own
  // copy before anything here waits.
  thread_local std::string lookup;
  lookup.assign(prefix).append(slug);
  PageData data = CachedAs<platform::view::Map>(cache, lookup);
  if (!data) {
    auto built = co_await BuildAndKeep<platform::view::Map>(cache, lookup, std::move(build));
    if (!built) co_return built.error();
    data = std::move(*built);
  }
  co_return ctx.Render(name, platform::view::Value(std::move(data)), "_layout");
}

}  // namespace quillmere::handler
