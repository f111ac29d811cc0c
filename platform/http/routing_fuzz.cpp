// libFuzzer target for what the server does with a request target before any
// handler runs: the target check, routing, and the static file path cleaner.
// The input is a request target; the properties below must hold for any.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/detail/conditional.hpp"
#include "platform/http/detail/router.hpp"
#include "platform/http/detail/static_files.hpp"

namespace {

using namespace platform::http::detail;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> out;
    for (const char* p : {"/", "/tag/:tag", "/article/:article", "/admin/article/:id<int>",
                          "/admin/tag/:id<int>/edit", "/a/:x/:y", "/admin/metrics"}) {
      out.push_back(*Pattern::Compile(p));
    }
    return out;
  }();
  return patterns;
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any text may be offered as a pattern; a compiled one matches itself
  // when it has no parameters.
  if (auto p = Pattern::Compile(input)) {
    std::vector<Param> params;
    std::string norm;
    NormalizePath(p->text(), norm);
    if (p->text().find(':') == std::string::npos && p->text().find("//") == std::string::npos) {
      Check(p->Match(norm, p->text(), params));
    }
  }

  std::optional<std::string_view> path = TargetPath(input);
  if (path) {
    Check(!path->empty() && path->front() == '/');
    Check(path->find('?') == std::string_view::npos);
    std::string norm;
    NormalizePath(*path, norm);
    Check(norm.size() <= path->size());
    Check(norm == "/" || norm.back() != '/');
    std::vector<Param> params;
    for (const Pattern& p : Patterns()) {
      params.clear();
      if (p.Match(norm, *path, params)) {
        for (const Param& q : params) {
          Check(!q.value.empty());
          Check(Inside(q.value, *path));
          Check(q.value.find('/') == std::string_view::npos);
        }
      } else {
        Check(params.empty());
      }
    }
  }

  // The cleaned path never climbs out of the root.
  bool has_nul = false;
  std::string clean = CleanPath(input, has_nul);
  Check(!clean.empty() && clean.front() == '/');
  Check(clean == "/" || clean.back() != '/');
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/../") == std::string::npos && !clean.ends_with("/..") && clean != "/..");
  Check(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  if (clean.find('\0') != std::string::npos) Check(has_nul);
  bool again_nul = false;
  Check(CleanPath(clean.find('%') == std::string::npos ? clean : "/", again_nul) ==
        (clean.find('%') == std::string::npos ? clean : "/"));

  (void)ContentTypeByExtension(input);
  (void)SniffContentType(input);
  if (auto t = ParseHttpDate(input)) (void)FormatHttpDate(*t);
  return 0;
}
