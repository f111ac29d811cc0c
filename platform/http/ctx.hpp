#pragma once

// What a request handler sees: the request context, the handler and error
// handler types, and the renderer the context renders pages with. Handlers
// include this header alone; the server that runs them is in server.hpp.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::view {
// The page data handlers hand to Ctx::Render. The server only passes it on
// to its Renderer and never looks inside.
class Value;
}  // namespace platform::view

namespace platform::http {

// Renders named pages for Ctx::Render. The server holds one and calls it from
// every thread at once, so Render must be safe to call concurrently.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Writes template `name`, wrapped in `layout` when it is not empty, into
  // `out`. On an error `out` may hold anything; the server drops it.
  virtual Error Render(std::string& out, std::string_view name, const view::Value& data,
                       std::string_view layout) const = 0;
};

// The status error the router gives a request that nothing answers; page
// handlers return NotFound() when there is nothing to show.
Error NotFound();

class Ctx;

// A request function or middleware step. A middleware step calls
// ctx.Next() to pass the request on to the next matching entry.
using Handler = std::function<boost::asio::awaitable<Error>(Ctx&)>;

// Finishes every request whose handling ended in an error. When it returns an
// error itself, the server answers 500 with the body "Internal Server Error"
// (unless a body is already set).
using ErrorHandler = std::function<boost::asio::awaitable<Error>(Ctx&, Error)>;

// The request context: one per request, owned by the server.
class Ctx {
 public:
  virtual ~Ctx() = default;

  // Request.
  virtual std::string_view Method() const = 0;                       // "GET", "HEAD", ...
  virtual std::string_view Path() const = 0;                         // raw path, before any "?"
  virtual std::string_view OriginalUrl() const = 0;                  // the raw request target
  virtual std::string_view Param(std::string_view name) const = 0;   // "" if absent
  virtual std::string_view Header(std::string_view name) const = 0;  // "" if absent
  virtual std::string_view Body() const = 0;
  virtual std::string_view Hostname() const = 0;  // the Host header
  // How many lines of the request header have this name (letter case aside).
  virtual std::size_t HeaderLines(std::string_view name) const {
    return Header(name).empty() ? 0 : 1;
  }
  // The value of the `index`-th line of the request header with this name
  // (letter case aside, counted from 0); "" past the last.
  virtual std::string_view HeaderLine(std::string_view name, std::size_t index) const {
    return index == 0 ? Header(name) : std::string_view();
  }
  // The peer's IP address as text ("127.0.0.1"); "" when there is none.
  virtual std::string_view RemoteAddress() const { return {}; }
  virtual const platform::Context& Context() const = 0;

  // Response.
  virtual void Status(int code) = 0;
  virtual int StatusCode() const = 0;
  // Sets a response header, replacing one of the same name (letter case
  // aside); an empty value removes it.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string_view ResponseHeader(std::string_view name) const = 0;
  // Adds each value to the comma-separated Vary header, once.
  virtual void Vary(std::string_view value) = 0;
  virtual void SetBody(std::string body) = 0;
  // Sets a body that is shared, not copied (a cached file, a cached page).
  virtual void SetSharedBody(std::shared_ptr<const std::string> body) {
    SetBody(body ? *body : std::string());
  }
  // A shared body whose very bytes a sealed file `fd` also holds (a large
  // kept answer): the server may send it from the file without copying it
  // (sendfile); the file must stay open while `body` lives.
  virtual void SetSharedFileBody(std::shared_ptr<const std::string> body, int fd) {
    (void)fd;
    SetSharedBody(std::move(body));
  }
  virtual std::string_view ResponseBody() const = 0;
  // Redirect with a Location header (302 unless another code is given).
  virtual void Redirect(std::string_view location, int code = 302) = 0;

  // Renders template `name` inside `layout` with `data`. On success the body
  // becomes the rendered page and the content type "text/html; charset=utf-8";
  // the status is left as it is. On failure the response is untouched.
  virtual Error Render(std::string_view name, const view::Value& data, std::string_view layout) = 0;
  // The renderer Render uses, for pages made outside this request's answer
  // (kept for later requests), from any thread; null when there is none.
  virtual std::shared_ptr<const Renderer> PageRenderer() const { return nullptr; }

  // Runs the next matching entry of the chain.
  virtual boost::asio::awaitable<Error> Next() = 0;
};

}  // namespace platform::http
