// The basic-authentication step of the administration area.

#include "platform/http/basic_auth.hpp"

#include <memory>
#include <string>

namespace platform::http {

namespace asio = boost::asio;

namespace {

// Turns a request's headers into a decision to pass it on with ctx.Next() or to answer it here
// with 401, 403 or 429. Both steps settle what a proxy may say about the client first, since the
// throttle counts by client address and the origin check compares schemes. The authentication step
// and the guard's side-effect-free query read one shared state, whose failure table is its
// changing part.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct BasicAuthState {
  explicit BasicAuthState(const BasicAuthOptions& options)
      : check(options.users),
        challenge("basic realm=" + options.realm),
        proxies(options.proxies),
        throttle(options.throttle) {}
  detail::CredentialCheck check;
  std::string challenge;
  std::shared_ptr<const TrustedProxies> proxies;
  // The table changes under its own lock; the state is otherwise read-only.
  mutable detail::FailureThrottle throttle;
};

// The empty list is static because the result is a reference that must outlive this call.
const TrustedProxies& ProxiesOf(const std::shared_ptr<const TrustedProxies>& proxies) {
  static const TrustedProxies kNone;
  return proxies ? *proxies : kNone;
}

// The coroutine holds only a raw pointer, so the handler that owns the state must live until it
// finishes.
asio::awaitable<Error> BasicAuthStep(const BasicAuthState* state, Ctx& ctx) {
  const std::string_view client = ClientAddress(ctx, ProxiesOf(state->proxies));
  const auto now = detail::FailureThrottle::Clock::now();
  // Only an attempt counts: a request without credentials is how a browser
  // learns it must ask for them.
  const bool attempt = ctx.HeaderLines("Authorization") > 0;
  // A client over its refusals, or over the total's, is answered before its
  // credentials are looked at, so guessing goes no faster whatever it sends.
  const std::chrono::milliseconds wait =
      attempt ? state->throttle.Admit(client, now) : state->throttle.Wait(client, now);
  if (wait.count() > 0) {
    ctx.Status(429);
    // Rounds up to whole seconds, so a client isn't told to return too early: 1 ms gives 1, 1500
    // ms gives 2.
    ctx.SetHeader("Retry-After", std::to_string((wait.count() + 999) / 1000));
    ctx.SetHeader("Content-Type", kTextPlain);
    ctx.SetBody("Too Many Requests");
    co_return Error();
  }
  std::optional<detail::Credentials> given =
      detail::ParseBasicAuthorization(ctx.Header("Authorization"));
  if (given && state->check.Accepts(given->user, given->password)) {
    state->throttle.Succeeded(client, now);
    co_return co_await ctx.Next();
  }
  // A header that doesn't parse counts as a failure too, which settles the token Admit took.
  if (attempt) state->throttle.Failed(client, now);
  ctx.Status(401);
  ctx.SetHeader("WWW-Authenticate", state->challenge);
  if (ctx.ResponseBody().empty()) {
    ctx.SetHeader("Content-Type", kTextPlain);
    ctx.SetBody("Unauthorized");
  }
  co_return Error();
}

// Uses WouldAdmit, which takes no token, so no Succeeded or Failed may follow; the step still does
// its own counting.
bool BasicAuthPasses(const BasicAuthState* state, const Ctx& ctx) {
  if (ctx.HeaderLines("Authorization") == 0) return false;
  const std::string_view client = ClientAddress(ctx, ProxiesOf(state->proxies));
  if (!state->throttle.WouldAdmit(client, detail::FailureThrottle::Clock::now())) return false;
  std::optional<detail::Credentials> given =
      detail::ParseBasicAuthorization(ctx.Header("Authorization"));
  return given && state->check.Accepts(given->user, given->password);
}

asio::awaitable<Error> SameOriginStep(const TrustedProxies* proxies, Ctx& ctx) {
  detail::OriginCheck check;
  check.method = ctx.Method();
  check.origin = ctx.Header("Origin");
  check.origin_lines = ctx.HeaderLines("Origin");
  check.referer = ctx.Header("Referer");
  check.host = ctx.Hostname();
  check.scheme = RequestScheme(ctx, *proxies);
  if (detail::SameOriginAllowed(check)) co_return co_await ctx.Next();
  ctx.Status(403);
  ctx.SetHeader("Content-Type", kTextPlain);
  ctx.SetBody("Forbidden");
  co_return Error();
}

}  // namespace

std::string_view ClientAddress(const Ctx& ctx, const TrustedProxies& proxies) {
  const std::string_view peer = ctx.RemoteAddress();
  // Any client can send X-Real-IP itself, so it is read only when the direct peer is a listed
  // proxy.
  if (!proxies.Trusts(peer)) return peer;
  const std::string_view real = ctx.Header("X-Real-IP");
  if (ctx.HeaderLines("X-Real-IP") != 1 || !detail::ValidAddress(real)) return peer;
  return real;
}

std::string_view RequestScheme(const Ctx& ctx, const TrustedProxies& proxies) {
  if (!proxies.Trusts(ctx.RemoteAddress()) || ctx.HeaderLines("X-Forwarded-Proto") != 1) {
    return "http";
  }
  // The comparison is exact: "HTTPS" yields "http".
  return ctx.Header("X-Forwarded-Proto") == "https" ? "https" : "http";
}

Handler BasicAuth(BasicAuthOptions options) { return BasicAuthGuard(std::move(options)).Step(); }

BasicAuthGuard::BasicAuthGuard(BasicAuthOptions options)
    : state_(std::make_shared<const BasicAuthState>(options)) {}

Handler BasicAuthGuard::Step() const {
  // The cast is sound because the constructor stores nothing but a BasicAuthState; the lambda's
  // copy keeps the state alive after the guard is gone.
  auto state = std::static_pointer_cast<const BasicAuthState>(state_);
  return [state](Ctx& ctx) { return BasicAuthStep(state.get(), ctx); };
}

bool BasicAuthGuard::Passes(const Ctx& ctx) const {
  return BasicAuthPasses(static_cast<const BasicAuthState*>(state_.get()), ctx);
}

Handler SameOrigin(std::shared_ptr<const TrustedProxies> proxies) {
  // An empty list replaces null because the step dereferences the pointer; every request then has
  // the scheme "http".
  if (!proxies) proxies = std::make_shared<const TrustedProxies>();
  return [proxies](Ctx& ctx) { return SameOriginStep(proxies.get(), ctx); };
}

}  // namespace platform::http
