#include "platform/http/basic_auth.hpp"

#include <memory>

namespace platform::http {

namespace asio = boost::asio;

namespace {

struct BasicAuthState {
  detail::CredentialCheck check;
  std::string challenge;
};

asio::awaitable<Error> BasicAuthStep(const BasicAuthState* state, Ctx& ctx) {
  std::optional<detail::Credentials> given =
      detail::ParseBasicAuthorization(ctx.Header("Authorization"));
  if (given && state->check.Accepts(given->user, given->password)) {
    co_return co_await ctx.Next();
  }
  ctx.Status(401);
  ctx.SetHeader("WWW-Authenticate", state->challenge);
  if (ctx.ResponseBody().empty()) {
    ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.SetBody("Unauthorized");
  }
  co_return Error();
}

asio::awaitable<Error> SameOriginStep(Ctx& ctx) {
  if (detail::SameOriginAllowed(ctx.Method(), ctx.Header("Origin"), ctx.Header("Referer"),
                                ctx.Hostname())) {
    co_return co_await ctx.Next();
  }
  ctx.Status(403);
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.SetBody("Forbidden");
  co_return Error();
}

}  // namespace

Handler BasicAuth(BasicAuthOptions options) {
  auto state = std::make_shared<const BasicAuthState>(
      BasicAuthState{detail::CredentialCheck(options.users), "basic realm=" + options.realm});
  return [state](Ctx& ctx) { return BasicAuthStep(state.get(), ctx); };
}

Handler SameOrigin() {
  return [](Ctx& ctx) { return SameOriginStep(ctx); };
}

}  // namespace platform::http
