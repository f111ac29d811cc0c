// Per-request compression of large answers, on a pool of its own.

#include "platform/http/compress.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/kept_answer.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;

// Two threads: compression of an answer made per request is rare (the
// administration area), and these threads must not take the CPUs the event
// loops run on.
asio::thread_pool& CompressionPool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<Error> CompressStep(std::size_t min_bytes, Ctx& ctx) {
  Error err = co_await ctx.Next();
  if (err || ctx.StatusCode() != 200) co_return err;
  if (!ctx.ResponseHeader("Content-Encoding").empty() || !ctx.ResponseHeader("ETag").empty()) {
    co_return Error();
  }
  // The body stays where it is (the request's own) while the pool reads it.
  const std::string_view body = ctx.ResponseBody();
  if (body.size() < min_bytes || !IsCompressible(ctx.ResponseHeader("Content-Type"))) {
    co_return Error();
  }
  ctx.Vary("Accept-Encoding");
  const Coding coding = ChooseCoding(ctx);
  if (coding == Coding::kIdentity) co_return Error();
  std::string form = co_await asio::co_spawn(
      CompressionPool(),
      [coding, body]() -> asio::awaitable<std::string> { co_return Compress(coding, body); },
      asio::use_awaitable);
  if (form.empty() || form.size() >= body.size()) co_return Error();
  ctx.SetHeader("Content-Encoding", CodingName(coding));
  ctx.SetBody(std::move(form));
  co_return Error();
}

}  // namespace

Handler CompressLarge(std::size_t min_bytes) {
  return [min_bytes](Ctx& ctx) { return CompressStep(min_bytes, ctx); };
}

}  // namespace platform::http
