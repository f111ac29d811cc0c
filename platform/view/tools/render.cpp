// qm_render: loads a template directory and prints one template rendered
// inside a layout, with data read from a JSON file. It lets a designer check
// the site's templates without the server.
//
//   qm_render DIR NAME [LAYOUT] [DATA.json]
//
// JSON objects become maps, arrays lists, strings texts; numbers, booleans and
// null keep their kind. An object whose only key is "$html" becomes trusted
// HTML. The site's functions have stand-ins: now (the local time), noescape,
// gridsep, version ("dev", or $QM_STATIC_VERSION) and ga (false, or true when
// $QM_GA is "true").

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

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

platform::Result<view::Value> Int(const view::Value& v) {
  if (v.kind() != view::Value::Kind::kInt) return platform::Fail(platform::Error("not an integer"));
  return v;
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

  view::Engine engine(argv[1], ".html");
  engine.AddFunc("now", [](std::span<const view::Value>) -> platform::Result<view::Value> {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return view::Value(
        view::Time{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
  });
  engine.AddFunc("noescape", [](std::span<const view::Value> a) -> platform::Result<view::Value> {
    if (a.size() != 1) return platform::Fail(platform::Error("noescape takes one argument"));
    return view::Value(view::Html{std::string(a[0].as_text())});
  });
  engine.AddFunc("gridsep", [](std::span<const view::Value> a) -> platform::Result<view::Value> {
    if (a.size() != 2 || !Int(a[0]) || !Int(a[1])) {
      return platform::Fail(platform::Error("gridsep takes two integers"));
    }
    std::int64_t k = a[0].as_int() + 1;
    return view::Value(k % 3 == 0 && k != a[1].as_int());
  });
  engine.AddFunc("version", [](std::span<const view::Value>) -> platform::Result<view::Value> {
    const char* v = std::getenv("QM_STATIC_VERSION");
    return view::Value(std::string(v ? v : "dev"));
  });
  engine.AddFunc("ga", [](std::span<const view::Value>) -> platform::Result<view::Value> {
    const char* v = std::getenv("QM_GA");
    return view::Value(v != nullptr && std::string_view(v) == "true");
  });

  if (platform::Error err = engine.Load()) {
    std::fprintf(stderr, "views: %s\n", err.Text().c_str());
  }
  std::string out;
  if (platform::Error err = engine.Render(out, argv[2], data, layout)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
