#include "internal/services/handler/page.hpp"

#include <memory>
#include <optional>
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
    // BuildAndKeep takes its own copy of the key before it waits.
    auto built =
        co_await BuildAndKeep<platform::view::Map>(cache, lookup, [&] { return build(slug); });
    std::optional<std::string> decoded;
    if (!built && built.error() == platform::http::NotFound() && (decoded = DecodedSlug(slug))) {
      std::string key = std::string(prefix) + *decoded;
      data = CachedAs<platform::view::Map>(cache, key);
      if (!data) {
        built = co_await BuildAndKeep<platform::view::Map>(cache, std::move(key),
                                                           [&] { return build(*decoded); });
      }
    }
    if (!data) {
      if (!built) co_return built.error();
      data = std::move(*built);
    }
  }
  co_return ctx.Render(name, platform::view::Value(std::move(data)), "_layout");
}

std::optional<std::string> DecodedSlug(std::string_view slug) {
  if (slug.find('%') == std::string_view::npos) return std::nullopt;
  return platform::text::PercentDecode(slug);
}

}  // namespace quillmere::handler
