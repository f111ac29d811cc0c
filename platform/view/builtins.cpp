// The built-in functions that need nothing but their arguments.

#include "platform/view/detail/builtins.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "platform/view/detail/escape.hpp"
#include "platform/view/detail/tree.hpp"

namespace platform::view::detail {

namespace {

// Lives as long as the program, so index can return a pointer to it for a missing map key.
const Value kNil;

using Args = std::span<const Value* const>;

Error WrongCount(std::string_view name, std::size_t want, std::size_t got) {
  return Error(fmt::format("wrong number of arguments for {}: want {} got {}", name, want, got));
}

bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat;
}
// Call it only for a value that IsNumber accepts, since whatever is not an integer is read as a
// float.
double AsDouble(const Value& v) {
  return v.kind() == Value::Kind::kInt ? static_cast<double>(v.as_int()) : v.as_float();
}
bool IsTextual(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHtml;
}
// A text comparison may return any positive or negative number; this brings it down to -1, 0 or 1.
int Sign(auto d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// The order of two numbers or two texts, or nothing for any other pair.
std::optional<int> Order(const Value& a, const Value& b) {
  // Two integers are compared as they are, because a double cannot tell 9007199254740993 from
  // 9007199254740992.
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  }
  if (IsNumber(a) && IsNumber(b)) {
    double x = AsDouble(a), y = AsDouble(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Compares bytes, with no regard to language or case, so "Z" comes before "a".
  if (IsTextual(a) && IsTextual(b)) return Sign(a.as_text().compare(b.as_text()));
  return std::nullopt;
}

// Whether two values are equal: numbers and texts by order, flags and nil
// by themselves.
std::optional<bool> Equal(const Value& a, const Value& b) {
  if (auto c = Order(a, b)) return *c == 0;
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) {
    return a.as_bool() == b.as_bool();
  }
  // Nil equals only nil. Against any other kind the answer is false and not an error, so a
  // template can test a value for nil.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // No answer for pairs such as a text and a number, or two lists; the callers turn that into an
  // error.
  return std::nullopt;
}

Error Incomparable(std::string_view name, const Value& a, const Value& b) {
  return Error(fmt::format("error calling {}: incompatible types for comparison: {} and {}", name,
                           KindName(a), KindName(b)));
}

// Like the other functions that compute a value, it stores the result in the caller's scratch and
// returns a pointer to it, so the result lasts until scratch is used again.
Result<const Value*> Not(std::string_view name, Args av, Value& scratch) {
  if (av.size() != 1) return std::unexpected(WrongCount(name, 1, av.size()));
  scratch.SetBool(!Truth(*av[0]));
  return &scratch;
}

Result<const Value*> Len(std::string_view name, Args av, Value& scratch) {
  if (av.size() != 1) return std::unexpected(WrongCount(name, 1, av.size()));
  const Value& v = *av[0];
  std::size_t n;
  // The length is read only once LengthOf has returned true; for a value without a length this
  // becomes an error.
  if (!LengthOf(v, n)) {
    return std::unexpected(Error(fmt::format("error calling len: len of {}", KindName(v))));
  }
  scratch.SetInt(static_cast<std::int64_t>(n));
  return &scratch;
}

// One step of index: the item of `cur` at key `k`.
Result<const Value*> IndexOne(const Value* cur, const Value& k) {
  if (cur->kind() == Value::Kind::kList) {
    if (k.kind() != Value::Kind::kInt) {
      return std::unexpected(
          Error(fmt::format("error calling index: cannot index list with {}", KindName(k))));
    }
    const List& l = cur->as_list();
    // Valid positions run from 0 to size - 1, so a list of three items refuses both -1 and 3.
    if (k.as_int() < 0 || static_cast<std::size_t>(k.as_int()) >= l.size()) {
      return std::unexpected(
          Error(fmt::format("error calling index: index out of range: {}", k.as_int())));
    }
    // Points into the list itself without a copy, so it is valid only while the list is.
    return &l[static_cast<std::size_t>(k.as_int())];
  }
  if (cur->kind() == Value::Kind::kMap) {
    if (k.kind() != Value::Kind::kText) {
      return std::unexpected(
          Error(fmt::format("error calling index: cannot index map with {}", KindName(k))));
    }
    const Map& m = cur->as_map();
    auto it = m.find(k.as_text());
    // A missing key gives nil and not an error. If another key follows, the next step fails with
    // "index of nil".
    return it == m.end() ? &kNil : &it->second;
  }
  if (cur->kind() == Value::Kind::kNull) {
    return std::unexpected(Error("error calling index: index of nil"));
  }
  return std::unexpected(
      Error(fmt::format("error calling index: can't index item of type {}", KindName(*cur))));
}

// Applies the keys one after another, each to the item the last one found, so two keys reach into
// a list of lists. Without keys the first argument is returned as it is. Scratch stays unused
// because the result is an existing value.
Result<const Value*> Index(std::string_view name, Args av, Value&) {
  if (av.empty()) return std::unexpected(WrongCount(name, 1, 0));
  const Value* cur = av[0];
  for (std::size_t i = 1; i < av.size(); ++i) {
    Result<const Value*> next = IndexOne(cur, *av[i]);
    if (!next) return next;
    cur = *next;
  }
  return cur;
}

// Whether the first argument equals any of the others.
Result<bool> EqualsAny(std::string_view name, Args av) {
  bool any = false;
  for (std::size_t i = 1; i < av.size(); ++i) {
    std::optional<bool> eq = Equal(*av[0], *av[i]);
    if (!eq) return std::unexpected(Incomparable(name, *av[0], *av[i]));
    // Goes on after a match so that a later argument that cannot be compared is still reported: eq
    // 1 1 "a" is an error, not true.
    any = any || *eq;
  }
  return any;
}

Result<const Value*> Eq(std::string_view name, Args av, Value& scratch) {
  if (av.size() < 2) return std::unexpected(WrongCount(name, 2, av.size()));
  Result<bool> any = EqualsAny(name, av);
  if (!any) return std::unexpected(any.error());
  scratch.SetBool(*any);
  return &scratch;
}

Result<const Value*> Ne(std::string_view name, Args av, Value& scratch) {
  // Takes exactly two arguments, unlike eq, so the negated answer simply means that the two
  // differ.
  if (av.size() != 2) return std::unexpected(WrongCount(name, 2, av.size()));
  Result<bool> any = EqualsAny(name, av);
  if (!any) return std::unexpected(any.error());
  scratch.SetBool(!*any);
  return &scratch;
}

// The test is a template parameter, so each comparison becomes a plain function that fits the
// table below. It receives the sign from Order: for 3 and 5 that is -1, which Less and LessOrEqual
// accept.
template <bool (*kHolds)(int)>
Result<const Value*> Compare(std::string_view name, Args av, Value& scratch) {
  if (av.size() != 2) return std::unexpected(WrongCount(name, 2, av.size()));
  std::optional<int> c = Order(*av[0], *av[1]);
  if (!c) return std::unexpected(Incomparable(name, *av[0], *av[1]));
  scratch.SetBool(kHolds(*c));
  return &scratch;
}

bool Less(int c) { return c < 0; }
bool LessOrEqual(int c) { return c <= 0; }
bool Greater(int c) { return c > 0; }
bool GreaterOrEqual(int c) { return c >= 0; }

// Arguments 1, 2, "a" and 3 give "1 2a3", as a space needs a non-text value on both sides. HTML
// counts as not text here.
Result<const Value*> Print(std::string_view, Args av, Value& scratch) {
  std::string s;
  for (std::size_t i = 0; i < av.size(); ++i) {
    // Like Go's Sprint: a space between operands when neither is text.
    if (i > 0 && av[i - 1]->kind() != Value::Kind::kText && av[i]->kind() != Value::Kind::kText) {
      s.push_back(' ');
    }
    AppendPrinted(s, *av[i]);
  }
  scratch = Value(std::move(s));
  return &scratch;
}

Result<const Value*> PrintfBuiltin(std::string_view, Args av, Value& scratch) {
  // The format must be plain text; HTML is refused. The remaining arguments are passed on without
  // it.
  if (av.empty() || av[0]->kind() != Value::Kind::kText) {
    return std::unexpected(Error("printf needs a format text"));
  }
  scratch = Value(Printf(av[0]->as_text(), av.subspan(1)));
  return &scratch;
}

// A part of a text, by byte positions as Go's slice gives it: `slice x`
// is x, `slice x i` is x from byte i on, `slice x i j` is bytes i to j.
Result<const Value*> Slice(std::string_view name, Args av, Value& scratch) {
  if (av.empty() || av.size() > 3) return std::unexpected(WrongCount(name, 2, av.size()));
  if (!IsTextual(*av[0])) {
    return std::unexpected(
        Error(fmt::format("error calling slice: can't slice item of type {}", KindName(*av[0]))));
  }
  std::string_view text = av[0]->as_text();
  // Starts as the whole text. The second argument replaces the start and the third the end, so
  // leaving either out keeps its default.
  std::int64_t bounds[2] = {0, static_cast<std::int64_t>(text.size())};
  for (std::size_t i = 1; i < av.size(); ++i) {
    if (av[i]->kind() != Value::Kind::kInt) {
      return std::unexpected(Error("error calling slice: cannot index slice/array with type " +
                                   std::string(KindName(*av[i]))));
    }
    bounds[i - 1] = av[i]->as_int();
  }
  // Must come before the casts to unsigned and before substr, which throws when the start lies
  // past the end. Equal bounds are allowed and give an empty text; "hello" with 1 and 3 gives
  // "el".
  if (bounds[0] < 0 || bounds[1] > static_cast<std::int64_t>(text.size()) ||
      bounds[0] > bounds[1]) {
    return std::unexpected(
        Error(fmt::format("error calling slice: index out of range: {}:{}", bounds[0], bounds[1])));
  }
  text = text.substr(static_cast<std::size_t>(bounds[0]),
                     static_cast<std::size_t>(bounds[1] - bounds[0]));
  scratch = Value(std::string(text));
  return &scratch;
}

using BuiltinFn = Result<const Value*> (*)(std::string_view name, Args av, Value& scratch);

// By built-in id; and, or and embed belong to the runner.
constexpr std::array<BuiltinFn, kBuiltinCount> kBuiltins = [] {
  // Starts with all entries null, so an id that gets no function below is reported by CallBuiltin
  // as not defined.
  std::array<BuiltinFn, kBuiltinCount> t{};
  t[kNot] = Not;
  t[kLen] = Len;
  t[kIndex] = Index;
  t[kEq] = Eq;
  t[kNe] = Ne;
  t[kLt] = Compare<Less>;
  t[kLe] = Compare<LessOrEqual>;
  t[kGt] = Compare<Greater>;
  t[kGe] = Compare<GreaterOrEqual>;
  t[kPrint] = Print;
  t[kPrintf] = PrintfBuiltin;
  t[kSlice] = Slice;
  return t;
}();

}  // namespace

// Nil, false, zero and anything empty are false. A text is judged by its length alone, so "0" and
// "false" are true.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kFloat:
      return v.as_float() != 0;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
      return !v.as_text().empty();
    case Value::Kind::kList:
      return !v.as_list().empty();
    case Value::Kind::kMap:
      return !v.as_map().empty();
    default:
      // Times and records end up here and are true whatever they hold.
      return true;
  }
}

std::string_view KindName(const Value& v) {
  // Indexed by the number of the kind, so the names must stay in the order of Value::Kind, and a
  // new kind needs a name here.
  static constexpr std::array<std::string_view, 10> kNames = {
      "nil", "bool", "integer", "float", "text", "HTML", "time", "list", "map", "record"};
  return kNames[static_cast<std::size_t>(v.kind())];
}

Result<const Value*> CallBuiltin(int id, std::string_view name, Args args, Value& scratch) {
  // The range is checked before the table is read, so an unknown id takes the same error path as
  // an empty entry.
  BuiltinFn fn = id >= 0 && id < kBuiltinCount ? kBuiltins[id] : nullptr;
  if (!fn) return std::unexpected(Error(fmt::format("function \"{}\" not defined", name)));
  return fn(name, args, scratch);
}

}  // namespace platform::view::detail
