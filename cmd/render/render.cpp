// qm_render: loads a template directory and prints one template rendered
// inside a layout, with data read from a JSON file. It lets a designer check
// the site's templates without the server, through the very engine set-up the
// server uses (the same functions: now, noescape, gridsep, version, ga).
//
//   qm_render DIR NAME [LAYOUT] [DATA.json]
//
// JSON objects become maps, arrays lists, strings texts; numbers, booleans and
// null keep their kind. An object whose only key is "$html" becomes trusted
// HTML. version gives $QM_STATIC_VERSION ("dev" without it) and ga is true
// when $QM_GA is "true": the tool has no settings file.

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/services/config/views.hpp"
#include "internal/services/env/env.hpp"
#include "platform/view/engine.hpp"

namespace view = platform::view;

namespace {

view::Value FromJson(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return view::Value(j.get_bool());
    case boost::json::kind::int64:
      return view::Value(static_cast<long long>(j.get_int64()));
    case boost::json::kind::uint64:
      return view::Value(static_cast<long long>(j.get_uint64()));
    case boost::json::kind::double_:
      return view::Value(j.get_double());
    case boost::json::kind::string:
      return view::Value(std::string(j.get_string()));
    case boost::json::kind::array: {
      view::List l;
      for (const auto& e : j.get_array()) l.push_back(FromJson(e));
      return view::Value(std::move(l));
    }
    case boost::json::kind::object: {
      const auto& o = j.get_object();
      if (o.size() == 1 && o.begin()->key() == "$html" && o.begin()->value().is_string()) {
        return view::Value(view::Html{std::string(o.begin()->value().get_string())});
      }
      view::Map m;
      for (const auto& [k, v] : o) m.emplace(std::string(k), FromJson(v));
      return view::Value(std::move(m));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s DIR NAME [LAYOUT] [DATA.json]\n", argv[0]);
    return 2;
  }
  std::string layout = argc >= 4 ? argv[3] : "";
  view::Value data = view::Map{};
  if (argc == 5) {
    std::ifstream in(argv[4], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[4]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    boost::json::value j = boost::json::parse(ss.str(), ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[4], ec.message().c_str());
      return 1;
    }
    data = FromJson(j);
  }

  // The two settings the site's functions read, through the server's own
  // settings reader; everything else stays empty.
  const char* version = std::getenv("QM_STATIC_VERSION");
  const char* ga = std::getenv("QM_GA");
  auto settings = quillmere::env::Parse("STATIC_VERSION=" + std::string(version ? version : "dev") +
                                        "\n" + "GA_ENABLED=" + std::string(ga ? ga : "") + "\n");
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().Text().c_str());
    return 1;
  }
  auto engine = quillmere::config::makeEngine(**settings, argv[1]);
  quillmere::config::loadViews(*engine, stderr);
  std::string out;
  if (platform::Error err = engine->Render(out, argv[2], data, layout)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
