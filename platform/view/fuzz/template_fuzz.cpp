// libFuzzer target: template text through the parser and the context
// machine, and, for texts that call no other template, through a render.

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

// Records with the same texts, read in place from members or only by name:
// a template must render the same bytes from either.
struct Texts {
  // The member names are also the field names that both record classes answer to, so a template
  // reads .A, .B and .C. The records hold their own copy of these texts.
  std::string A, B, C;
};

// Every lookup here must agree on one order, A, B, C as 0, 1, 2, because the renderer may ask by
// name, by index or by offset and has to get the same text each way.
class Members : public Record {
 public:
  explicit Members(Texts t) : t_(std::move(t)) {}
  bool Field(std::string_view name, Value& out) const override {
    const std::string* f = Find(name);
    if (f) out.SetBorrow(*f);
    return f != nullptr;
  }
  // An index given here is later passed to FieldAt, so it has to match the order of the array
  // there; -1 says the record has no such field.
  int FieldIndex(std::string_view name) const override {
    return name == "A" ? 0 : name == "B" ? 1 : name == "C" ? 2 : -1;
  }
  bool FieldAt(int index, Value& out) const override {
    const std::string* const f[] = {&t_.A, &t_.B, &t_.C};
    if (index < 0 || index > 2) return false;
    out.SetBorrow(*f[index]);
    return true;
  }
  // The offset is the same in each Members object, which is what lets FieldCache remember it per
  // type and apply it to another record; a negative result keeps text_type_ unset.
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override {
    const std::string* f = Find(name);
    return f ? TextOffset(*f) : -1;
  }

 private:
  const std::string* Find(std::string_view name) const {
    return name == "A" ? &t_.A : name == "B" ? &t_.B : name == "C" ? &t_.C : nullptr;
  }
  Texts t_;
};

// Overrides Field alone, with no index or offset of its own, so that the comparison has a record
// read by name to set against Members.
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
  };
  List records;
  for (const Texts& t : texts) records.emplace_back(std::make_shared<const R>(t));
  // Braced initialisers run left to right, so records[0] is read for "r" before the next entry
  // moves the list away. With the two swapped, "r" would index a list already moved from.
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
  // The numbers follow the order in which prog adds its functions, up first and odd second. A
  // change to one order needs the same change in the other.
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
  // A plain substring search, so even a text that merely contains the word "block" is not
  // rendered.
  bool calls = text.find("template") != std::string_view::npos ||
               text.find("block") != std::string_view::npos;
  for (Parsed& p : *parsed) set.insert_or_assign(p.name, std::move(p));
  Compiler compiler(set, prog.funcs);
  for (const auto& [name, p] : set) {
    // Compiling comes before the test that skips rendering, so texts with calls still exercise the
    // compiler.
    Compiled* t = compiler.Get(name, Context{});
    if (calls || t->err) continue;
    // Twice with records read in place (the first render learns where
    // their texts lie), then with records read by name.
    static const Value members = Data<Members>();
    static const Value by_name = Data<ByName>();
    std::string out, again, named;
    (void)Execute(prog, *t, members, nullptr, out, 0);
    platform::Error err = Execute(prog, *t, members, nullptr, again, 0);
    platform::Error named_err = Execute(prog, *t, by_name, nullptr, named, 0);
    // The errors must agree in each case, but the outputs are compared only after success. The
    // trap turns a mismatch into a crash, which libFuzzer reports with the input that caused it.
    if (err.Text() != named_err.Text() || (!err && again != named)) __builtin_trap();
  }
  return 0;
}
