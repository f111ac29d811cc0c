// libFuzzer target for reading a request: the input is the bytes a client
// sends; the parser fills a Request under the server's limits, and whatever it
// accepts must be consistent and routable without harm.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/detail/request.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/static_files.hpp"

namespace {

using namespace platform::http::detail;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string buffer;  // what the connection has read and the parser not used
  std::size_t pos = 0;
  Request req;
  // Several requests may follow one another on a connection; the bytes come
  // in small pieces, as reads would bring them.
  for (int round = 0; round < 4; ++round) {
    req.Clear();
    RequestParser parser(req);
    parser.header_limit(4096);
    parser.body_limit(65536);
    parser.body_cap = 65536;
    error_code ec;
    bool more = buffer.empty();
    while (!parser.is_done()) {
      if (more) {
        if (pos == input.size()) return 0;
        std::size_t n = std::min<std::size_t>(97, input.size() - pos);
        buffer.append(input.substr(pos, n));
        pos += n;
      }
      std::size_t used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        more = true;
        continue;
      }
      if (ec) return 0;
      more = buffer.empty();
    }

    for (const Request::Field& f : req.fields) {
      Check(std::size_t(f.name_off) + f.name_len <= req.arena.size());
      Check(std::size_t(f.value_off) + f.value_len <= req.arena.size());
    }
    Check(req.body.size() <= 65536);
    std::string_view method = req.Method();
    Check(!method.empty());
    (void)req.Header("Host");
    (void)MethodIndex(method);
    auto path = TargetPath(req.Target());
    if (!path) continue;
    std::string norm;
    NormalizePath(*path, norm);
    std::vector<Param> params;
    static const auto kTag = *Pattern::Compile("/tag/:tag");
    static const auto kId = *Pattern::Compile("/admin/article/:id<int>");
    if (kTag.Match(norm, *path, params)) Check(params.size() == 1 && !params[0].value.empty());
    params.clear();
    if (kId.Match(norm, *path, params)) Check(params.size() == 1 && IsInt64(params[0].value));
    bool has_nul = false;
    std::string clean = CleanPath(*path, has_nul);
    Check(clean.find("/../") == std::string::npos);
  }
  return 0;
}
