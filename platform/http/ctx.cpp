// The parts of the request context a handler calls now and then: response
// headers, redirects, renders and the answer of a chain that found nothing.
// What every request runs through is inline in detail/ctx_impl.hpp.

#include <string>
#include <string_view>

#include "platform/core/text.hpp"
#include "platform/http/detail/ctx_impl.hpp"

namespace platform::http::detail {

using text::IEquals;

// Keeps response headers as offsets into one shared arena string, so its growth never breaks
// earlier entries, though a view from ResponseHeader may dangle after the next header is set.
// Setting, varying, redirecting and rendering all end in SetHeaderOwned, which retires old entries
// and appends new ones. RanOut runs when Next reaches the end of the chain, and turns the path
// into a 405 or 404 error.
void CtxImpl::SetHeader(std::string_view name, std::string_view value) {
  // The texts may point into the arena, which may move as it grows.
  if (Inside(name) || Inside(value)) {
    std::string n(name), v(value);
    SetHeaderOwned(n, v);
    return;
  }
  SetHeaderOwned(name, value);
}

std::string_view CtxImpl::ResponseHeader(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    // A zero name length marks a replaced or removed entry.
    if (h.name_len != 0 && IEquals(Slice(h.name_off, h.name_len), name))
      return Slice(h.value_off, h.value_len);
  }
  return {};
}

void CtxImpl::Vary(std::string_view value) {
  std::string current(ResponseHeader("Vary"));
  std::string_view rest = current;
  // With "Accept, Cookie" stored, adding "cookie" trims the second item to "Cookie", matches it
  // regardless of case and changes nothing.
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (IEquals(item, value)) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!current.empty()) current.append(", ");
  current.append(value);
  SetHeaderOwned("Vary", current);
}

void CtxImpl::Redirect(std::string_view location, int code) {
  status_ = code;
  SetHeader("Location", location);
}

Error CtxImpl::Render(std::string_view name, const view::Value& data, std::string_view layout) {
  if (!s_.settings.renderer) return Error("render: no renderer");
  BufferPool& pool = BufferPool::Local();
  // Rendering into a separate buffer keeps the current body intact if the renderer fails.
  std::string out = pool.Take();
  Error err = s_.settings.renderer->Render(out, name, data, layout);
  if (err) {
    pool.Give(out);
    return err;
  }
  pool.Give(body_);
  body_ = std::move(out);
  // ResponseBody prefers a shared body, so a leftover one would hide the page.
  shared_body_.reset();
  SetHeaderOwned("Content-Type", "text/html; charset=utf-8");
  return {};
}

Error CtxImpl::RanOut() {
  // A route that matched and then called Next gets 404, never 405.
  if (!matched_) {
    std::string allow;
    for (int m = 0; m < kMethodCount; ++m) {
      if (m == method_) continue;
      for (const Entry* e : s_.chain[m]) {
        if (!e->use && e->pattern.Match(norm_, path_, params_)) {
          if (!allow.empty()) allow.append(", ");
          allow.append(kMethods[m]);
          break;
        }
      }
      // Match may have filled the parameters while probing another method.
      params_.clear();
    }
    if (!allow.empty()) {
      SetHeaderOwned("Allow", allow);
      return Error::Status(405, "Method Not Allowed");
    }
  }
  std::string text = "Cannot ";
  text.append(Method());
  text.push_back(' ');
  text.append(path_);
  return Error::Status(404, std::move(text));
}

// Neither text may point into the arena, since the first append can reallocate it.
void CtxImpl::SetHeaderOwned(std::string_view name, std::string_view value) {
  for (HeaderField& h : headers_) {
    if (h.name_len != 0 && IEquals(Slice(h.name_off, h.name_len), name)) h.name_len = 0;
  }
  // Checked after the old entries are retired, so an empty value removes the header.
  if (value.empty()) return;
  HeaderField h;
  h.name_off = static_cast<std::uint32_t>(arena_.size());
  h.name_len = static_cast<std::uint32_t>(name.size());
  arena_.append(name);
  h.value_off = static_cast<std::uint32_t>(arena_.size());
  h.value_len = static_cast<std::uint32_t>(value.size());
  arena_.append(value);
  headers_.push_back(h);
}

}  // namespace platform::http::detail
