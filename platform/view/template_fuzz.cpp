// libFuzzer target: template text through the parser and the context
// machine, and, for texts with few template calls, through a render with
// the fast steps that must give the same bytes and errors as the general
// steps alone (CompileMode::kGeneral).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/view/detail/program.hpp"

using namespace platform::view;
using namespace platform::view::detail;

namespace {

// Records with the same texts, read in place from members (which keep A
// escaped as HTML text, B as a URL path and C as a whole URL) or only by
// name: a template must render the same bytes from either.
struct Texts {
  std::string A, B, C;
};

class Members : public Record {
 public:
  explicit Members(Texts t)
      : t_(std::move(t)),
        kept_{KeptEscape(t_.A, KeptEscape::kHtml), KeptEscape(t_.B, KeptEscape::kUrl),
              KeptEscape(t_.C, KeptEscape::kUrlStart)} {}
  bool Field(std::string_view name, Value& out) const override {
    const std::string* f = Find(name);
    if (f) out.SetBorrow(*f);
    return f != nullptr;
  }
  int FieldIndex(std::string_view name) const override {
    return name == "A" ? 0 : name == "B" ? 1 : name == "C" ? 2 : -1;
  }
  bool FieldAt(int index, Value& out) const override {
    const std::string* const f[] = {&t_.A, &t_.B, &t_.C};
    if (index < 0 || index > 2) return false;
    out.SetBorrow(*f[index]);
    return true;
  }
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override {
    const std::string* f = Find(name);
    return f ? TextOffset(*f) : -1;
  }
  std::ptrdiff_t KeptEscapeOffset(std::string_view name) const override {
    const int i = FieldIndex(name);
    return i < 0 ? -1 : KeptOffset(kept_[i]);
  }

 private:
  const std::string* Find(std::string_view name) const {
    return name == "A" ? &t_.A : name == "B" ? &t_.B : name == "C" ? &t_.C : nullptr;
  }
  Texts t_;
  KeptEscape kept_[3];
};

class ByName : public Record {
 public:
  explicit ByName(Texts t) : t_(std::move(t)) {}
  bool Field(std::string_view name, Value& out) const override {
    if (name == "A")
      out = Value(t_.A);
    else if (name == "B")
      out = Value(t_.B);
    else if (name == "C")
      out = Value(t_.C);
    else
      return false;
    return true;
  }

 private:
  Texts t_;
};

template <class R>
Value Data() {
  const Texts texts[] = {
      {"<a href=\"javascript:x\">", "x y&z", ""},
      {"", "/p?q=1&r=<2>", "'\"`"},
      {"a b", "", "c"},
      {"Ёж +1 «в»", "a b/в г'", "https://x.test/?a=1&b=2"},
  };
  List records;
  for (const Texts& t : texts) records.emplace_back(std::make_shared<const R>(t));
  return Map{
      {"s", "<a href=\"javascript:x\">'\"&</a>"},
      {"n", 7},
      {"f", 1.5},
      {"l", List{"a", 2, List{3}, Map{{"k", "v"}}}},
      {"m", Map{{"a", Html{"<b>x</b>"}}, {"b", nullptr}}},
      {"t", Time{2024, 1, 2, 3, 4, 5}},
      {"r", records[0]},
      {"rs", Value(std::move(records))},
  };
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
  // Parsed and compiled twice: with the fast steps and with the general
  // steps alone, which are the reference.
  auto parsed = ParseFile(text, "t", "t.html", names, CompileMode::kFast);
  auto general_parsed = ParseFile(text, "t", "t.html", names, CompileMode::kGeneral);
  if (!parsed || !general_parsed) {
    if (parsed || general_parsed || parsed.error().Text() != general_parsed.error().Text()) {
      __builtin_trap();
    }
    return 0;
  }
  std::map<std::string, Parsed, std::less<>> set, general_set;
  for (Parsed& p : *parsed) set.insert_or_assign(p.name, std::move(p));
  for (Parsed& p : *general_parsed) general_set.insert_or_assign(p.name, std::move(p));
  // Templates that call others are rendered when there are few calls, so
  // that a chain of templates each calling the next twice cannot make a
  // page of gigabytes.
  std::size_t calls = 0;
  for (std::string_view word : {"template", "block"}) {
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
      ++calls;
    }
  }
  Compiler compiler(set, prog.funcs, CompileMode::kFast);
  Compiler general(general_set, prog.funcs, CompileMode::kGeneral);
  for (const auto& [name, p] : set) {
    Compiled* t = compiler.Get(name, EscapeContext{});
    Compiled* g = general.Get(name, EscapeContext{});
    if (!g || t->err.Text() != g->err.Text() || t->end != g->end) __builtin_trap();
    if (calls > 4 || t->err) continue;
    // Twice with records read in place (the first render learns where
    // their texts lie), then with records read by name; and with the
    // general steps.
    static const Value members = Data<Members>();
    static const Value by_name = Data<ByName>();
    std::string out, again, named, reference;
    (void)Execute(prog, *t, members, nullptr, out, 0);
    platform::Error err = Execute(prog, *t, members, nullptr, again, 0);
    platform::Error named_err = Execute(prog, *t, by_name, nullptr, named, 0);
    platform::Error general_err = Execute(prog, *g, members, nullptr, reference, 0);
    if (err.Text() != named_err.Text() || (!err && again != named)) __builtin_trap();
    // A template copied into its caller takes no frame: only the general
    // steps count it towards the depth limit.
    constexpr std::string_view kDepth = "exceeded maximum template depth";
    if (err.Text().find(kDepth) != std::string::npos ||
        general_err.Text().find(kDepth) != std::string::npos) {
      continue;
    }
    if (err.Text() != general_err.Text() || (!err && again != reference)) __builtin_trap();
  }
  return 0;
}
