// libFuzzer target: template text through the parser and the context
// machine, and, for texts that call no other template, through a render.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/view/detail/program.hpp"

using namespace platform::view;
using namespace platform::view::detail;

namespace {

const Value& Data() {
  static const Value data = Map{
      {"s", "<a href=\"javascript:x\">'\"&</a>"},
      {"n", 7},
      {"f", 1.5},
      {"l", List{"a", 2, List{3}, Map{{"k", "v"}}}},
      {"m", Map{{"a", Html{"<b>x</b>"}}, {"b", nullptr}}},
      {"t", Time{2024, 1, 2, 3, 4, 5}},
  };
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const FuncNames names = [] {
    FuncNames n = BuiltinNames();
    n["up"] = kBuiltinCount;
    n["odd"] = kBuiltinCount + 1;
    return n;
  }();
  static const Program prog = [] {
    Program p;
    p.funcs.push_back({"up",
                       [](std::span<const Value> a) -> platform::Result<Value> {
                         if (a.empty()) return platform::Fail(platform::Error("no argument"));
                         return a[0];
                       },
                       {}});
    // A function with an integer form, as a condition calls it.
    p.funcs.push_back({"odd",
                       [](std::span<const Value> a) -> platform::Result<Value> {
                         if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) {
                           return platform::Fail(platform::Error("odd takes one integer"));
                         }
                         return Value(a[0].as_int() % 2 != 0);
                       },
                       {1, [](const std::int64_t* a) { return a[0] % 2 != 0; }}});
    return p;
  }();
  auto parsed = ParseFile(text, "t", "t.html", names);
  if (!parsed) return 0;
  std::map<std::string, Parsed, std::less<>> set;
  bool calls = text.find("template") != std::string_view::npos ||
               text.find("block") != std::string_view::npos;
  for (Parsed& p : *parsed) set.insert_or_assign(p.name, std::move(p));
  Compiler compiler(set, prog.funcs);
  for (const auto& [name, p] : set) {
    Compiled* t = compiler.Get(name, Context{});
    if (calls || t->err) continue;
    std::string out;
    (void)Execute(prog, *t, Data(), nullptr, out, 0);
  }
  return 0;
}
