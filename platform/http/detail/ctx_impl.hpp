#pragma once

// The request context a connection hands its handlers, and the pool of
// response bodies. Private to platform/http: ctx.cpp holds the parts a
// handler calls now and then, connection.cpp the response's serialization;
// what every request runs through stays here, inline.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/detail/request.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/server_core.hpp"
#include "platform/http/server.hpp"

namespace platform::http::detail {

// Response bodies are taken from a pool of the thread and given back once
// they are written, so a page render allocates nothing in the steady state
// and an idle connection holds no page-sized buffer.
class BufferPool {
 public:
  static BufferPool& Local() {
    thread_local BufferPool pool;
    return pool;
  }
  std::string Take() {
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(std::string& s) {
    if (s.capacity() >= kMinKept && s.capacity() <= kMaxKept && free_.size() < kMaxCount) {
      s.clear();
      free_.push_back(std::move(s));
    }
    // Not `s = std::string()`: a move from a short string keeps the storage.
    std::string().swap(s);
  }

 private:
  static constexpr std::size_t kMinKept = 1024;
  static constexpr std::size_t kMaxKept = 1u << 20;
  static constexpr std::size_t kMaxCount = 16;
  std::vector<std::string> free_;
};

class CtxImpl final : public Ctx {
 public:
  explicit CtxImpl(ServerCore& s) : s_(s) {}

  // Starts a request: `req` stays valid until the response is written.
  void Begin(const Request& req, int method, std::string_view path) {
    req_ = &req;
    method_ = method;
    path_ = path;
    NormalizePath(path, norm_);
    ResetResponse();
  }

  // A context with no request, for an error raised before routing.
  void BeginFresh() {
    req_ = nullptr;
    method_ = -1;
    path_ = {};
    norm_.clear();
    ResetResponse();
  }

  // The status line and header of the response into `out`; whether the body
  // goes after it. In connection.cpp, beside the writes.
  bool Serialize(std::string& out, bool head_only, bool keep_alive, int version) const;

  // Gives the body back once the response is written.
  void ReleaseBody() {
    BufferPool::Local().Give(body_);
    shared_body_.reset();
    body_fd_ = -1;
  }

  // Ctx: request.
  std::string_view Method() const override {
    return method_ >= 0 ? kMethods[method_] : std::string_view();
  }
  std::string_view Path() const override { return path_; }
  std::string_view OriginalUrl() const override {
    return req_ ? req_->Target() : std::string_view();
  }
  std::string_view Param(std::string_view name) const override {
    for (const detail::Param& p : params_) {
      if (p.name == name) return p.value;
    }
    return {};
  }
  std::string_view Header(std::string_view name) const override {
    return req_ ? req_->Header(name) : std::string_view();
  }
  std::string_view Body() const override { return req_ ? std::string_view(req_->body) : ""; }
  std::string_view Hostname() const override { return Header("Host"); }
  std::size_t HeaderLines(std::string_view name) const override {
    return req_ ? req_->HeaderLines(name) : 0;
  }
  std::string_view HeaderLine(std::string_view name, std::size_t index) const override {
    return req_ ? req_->HeaderLine(name, index) : std::string_view();
  }
  std::string_view RemoteAddress() const override { return remote_; }
  // The peer's address, once per connection.
  void SetRemoteAddress(std::string address) { remote_ = std::move(address); }
  const platform::Context& Context() const override { return context_; }

  // Ctx: response.
  void Status(int code) override { status_ = code; }
  int StatusCode() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override;
  std::string_view ResponseHeader(std::string_view name) const override;
  void Vary(std::string_view value) override;

  void SetBody(std::string body) override {
    BufferPool::Local().Give(body_);
    body_ = std::move(body);
    shared_body_.reset();
  }
  void SetSharedBody(std::shared_ptr<const std::string> body) override {
    BufferPool::Local().Give(body_);
    shared_body_ = std::move(body);
    body_fd_ = -1;
  }
  void SetSharedFileBody(std::shared_ptr<const std::string> body, int fd) override {
    SetSharedBody(std::move(body));
    body_fd_ = shared_body_ ? fd : -1;
  }
  // The file that holds the shared body's bytes, or -1.
  int BodyFile() const { return shared_body_ ? body_fd_ : -1; }
  std::string_view ResponseBody() const override {
    return shared_body_ ? std::string_view(*shared_body_) : std::string_view(body_);
  }

  void Redirect(std::string_view location, int code) override;
  Error Render(std::string_view name, const view::Value& data, std::string_view layout) override;
  std::shared_ptr<const Renderer> PageRenderer() const override { return s_.settings.renderer; }

  // Not a coroutine itself: it finds the next matching entry and hands back
  // that handler's awaitable, so walking the chain adds no frame.
  boost::asio::awaitable<Error> Next() override {
    if (method_ < 0) return Done(NotFound());
    const auto& chain = s_.chain[method_];
    while (++pos_ < static_cast<std::ptrdiff_t>(chain.size())) {
      const Entry& e = *chain[pos_];
      if (e.use) {
        if (PrefixMatch(norm_, e.prefix)) return e.handler(*this);
        continue;
      }
      params_.clear();
      if (e.pattern.Match(norm_, path_, params_)) {
        matched_ = true;
        return e.handler(*this);
      }
    }
    params_.clear();
    return Done(RanOut());
  }

 private:
  struct HeaderField {
    std::uint32_t name_off, name_len, value_off, value_len;
  };

  static boost::asio::awaitable<Error> Done(Error err) { co_return err; }

  // The error of a walk that found nothing to answer: 405 with an Allow header
  // when no route matched and routes of other methods match the path, else 404.
  Error RanOut();

  void ResetResponse() {
    status_ = 200;
    arena_.clear();
    headers_.clear();
    ReleaseBody();
    params_.clear();
    pos_ = -1;
    matched_ = false;
  }

  std::string_view Slice(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(arena_).substr(off, len);
  }

  bool Inside(std::string_view s) const {
    return !s.empty() && s.data() >= arena_.data() && s.data() < arena_.data() + arena_.size();
  }

  void SetHeaderOwned(std::string_view name, std::string_view value);

  ServerCore& s_;
  const Request* req_ = nullptr;
  int method_ = -1;
  std::string_view path_;
  std::string norm_;
  std::vector<detail::Param> params_;
  std::ptrdiff_t pos_ = -1;
  bool matched_ = false;

  int status_ = 200;
  std::string arena_;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  int body_fd_ = -1;
  platform::Context context_;
  std::string remote_;
};

}  // namespace platform::http::detail
