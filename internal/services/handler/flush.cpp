#include "internal/services/handler/flush.hpp"

namespace quillmere::handler {

boost::asio::awaitable<platform::Error> FlushPages(const interfaces::IApp& app,
                                                   platform::http::Ctx& ctx) {
  app.GetCacheService().FlushAll();
  if (const interfaces::ICacheSync* sync = app.GetCacheSync()) {
    co_return co_await sync->Publish(ctx.Context());
  }
  co_return platform::Error();
}

}  // namespace quillmere::handler
