// The steps a route table chains before its routes: CORS, fixed headers and
// the recovery from exceptions.

#include "platform/http/middleware.hpp"

#include <exception>
#include <memory>
#include <string>

namespace platform::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> CorsStep(Ctx& ctx) {
  // Any OPTIONS request counts as a preflight, whether or not it carries CORS request headers, and
  // is answered here without calling Next, so no later step sees it.
  if (ctx.Method() != "OPTIONS") {
    ctx.Vary("Origin");
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
    co_return co_await ctx.Next();
  }
  ctx.Vary("Origin");
  ctx.Vary("Access-Control-Request-Method");
  ctx.Vary("Access-Control-Request-Headers");
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
  // The list is echoed as it came: a request for "X-A, X-B" is allowed exactly that. An absent or
  // empty list sends no Access-Control-Allow-Headers.
  if (std::string_view requested = ctx.Header("Access-Control-Request-Headers");
      !requested.empty()) {
    ctx.SetHeader("Access-Control-Allow-Headers", requested);
  }
  ctx.Status(204);
  ctx.SetBody(std::string());
  co_return Error();
}

asio::awaitable<Error> RecoverStep(Ctx& ctx) {
  try {
    // The await must stay inside the try: handing back Next's awaitable unawaited would let its
    // exceptions surface after this block is left. An Error returned normally passes through
    // unchanged.
    co_return co_await ctx.Next();
  } catch (const std::exception& e) {
    co_return Error(e.what());
  } catch (...) {
    co_return Error("unknown exception");
  }
}

}  // namespace

Handler Cors() {
  return [](Ctx& ctx) { return CorsStep(ctx); };
}

Handler WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  auto list =
      std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(headers));
  // A plain lambda, not a coroutine, so the headers are set during the call itself, before the
  // returned awaitable runs. Copies of the handler share one constant list.
  return [list](Ctx& ctx) {
    for (const auto& [name, value] : *list) ctx.SetHeader(name, value);
    return ctx.Next();
  };
}

Handler Recover() {
  return [](Ctx& ctx) { return RecoverStep(ctx); };
}

}  // namespace platform::http
