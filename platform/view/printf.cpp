// printf for templates: Go's fmt.Sprintf for the verbs templates use.

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/core/text.hpp"
#include "platform/view/detail/builtins.hpp"
#include "platform/view/detail/escape.hpp"

namespace platform::view::detail {

namespace {

// What stands between "%" and the verb.
struct Spec {
  // Holds the flags as they were read, repeats included, since Has only asks whether one is
  // present.
  std::string flags;
  std::string width;
  std::string prec;  // with its ".", or empty
};

bool Has(const Spec& s, char flag) { return s.flags.find(flag) != std::string::npos; }

// Like Go's fmt: a width or precision over a million is refused rather than
// padded out.
bool TooLarge(std::string_view digits) {
  std::size_t k = 0;
  while (k < digits.size() && digits[k] == '0') ++k;
  // With leading zeros skipped, seven digits against seven compare as text just as they would as
  // numbers: "1000000" passes, while "1000001" and the eight digits of "10000000" are refused.
  // Nothing is converted, so a very long run of digits cannot overflow.
  return digits.size() - k > 7 || (digits.size() - k == 7 && digits.substr(k) > "1000000");
}

// Reads flags, width and precision from f[i]; leaves i on the verb.
Spec ReadSpec(std::string_view f, std::size_t& i) {
  Spec s;
  while (i < f.size() && std::strchr("-+# 0", f[i])) s.flags.push_back(f[i++]);
  // The flag loop has already taken any leading zeros, so "%08d" gives flags "0" and width "8".
  std::size_t w0 = i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  s.width = std::string(f.substr(w0, i - w0));
  if (i < f.size() && f[i] == '.') {
    std::size_t p0 = ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    // Appended, not "." + text: GCC 12 warns falsely (-Wrestrict) on that.
    s.prec.assign(1, '.');
    s.prec.append(f.substr(p0, i - p0));
    // A lone "." means precision zero, and fmt would reject a "." with no digits after it.
    if (s.prec == ".") s.prec = ".0";
  }
  return s;
}

// The fmt pattern's start for the flags and width: "{:" and what follows.
std::string Pattern(const Spec& s) {
  std::string p = "{:";
  bool left = Has(s, '-');
  if (left) p += "<";
  if (Has(s, '+')) p += "+";
  if (Has(s, ' ')) p += " ";
  if (Has(s, '#')) p += "#";
  // fmt wants these parts in a fixed order: alignment, sign, "#", "0", width. Left alignment wins
  // over zero padding, so "%-08d" starts as "{:<8".
  if (!left && Has(s, '0')) p += "0";
  // The brace stays open and the precision is left out, because each caller adds its own precision
  // and type letter before closing it.
  return p + s.width;
}

std::string Printed(const Value& v) {
  std::string s;
  AppendPrinted(s, v);
  return s;
}

std::optional<std::string> FormatHex(char verb, const std::string& pattern, const Value& v) {
  if (v.kind() == Value::Kind::kInt) {
    // The pattern only exists at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check.
    return fmt::format(fmt::runtime(pattern + verb + "}"), v.as_int());
  }
  if (v.kind() != Value::Kind::kText) return std::nullopt;
  std::string h;
  // Each byte becomes two digits, so "hi" gives "6869". Reading it as unsigned char keeps bytes
  // above 127 from turning negative.
  for (unsigned char c : v.as_text()) {
    h += fmt::format(fmt::runtime(verb == 'x' ? "{:02x}" : "{:02X}"), c);
  }
  // The width applies to the finished run of digits, not to each byte.
  return fmt::format(fmt::runtime(pattern + "}"), h);
}

std::optional<std::string> FormatFloat(char verb, const Spec& s, const std::string& pattern,
                                       const Value& v) {
  if (v.kind() != Value::Kind::kFloat && v.kind() != Value::Kind::kInt) return std::nullopt;
  // Integers are accepted too: 3 under "%.2f" goes through "{:.2f}" and gives "3.00".
  double d = v.kind() == Value::Kind::kFloat ? v.as_float() : static_cast<double>(v.as_int());
  std::string p = s.prec.empty() && verb != 'g' ? ".6" : s.prec;
  // In fmt, 'F' would write infinity and NaN in capitals; here both verbs print alike.
  char t = verb == 'F' ? 'f' : verb;
  return fmt::format(fmt::runtime(pattern + p + t + "}"), d);
}

std::optional<std::string> FormatText(char verb, const Spec& s, const std::string& pattern,
                                      const Value& v) {
  std::string text = Printed(v);
  // Quoting comes first, so the quotes and escapes count towards the width.
  if (verb == 'q') return fmt::format(fmt::runtime(pattern + "}"), fmt::format("{:?}", text));
  if (!s.prec.empty() && verb == 's') {
    // The + 1 steps over the "." kept in prec. Printf has already refused anything above 1000000,
    // so the number fits.
    std::size_t n = std::strtoul(s.prec.c_str() + 1, nullptr, 10);
    if (text.size() > n) text.resize(n);
  }
  return fmt::format(fmt::runtime(pattern + "}"), text);
}

// One argument written with its verb; nothing when the verb does not fit
// the value.
std::optional<std::string> FormatUnchecked(char verb, const Spec& s, const Value& v) {
  const std::string pattern = Pattern(s);
  switch (verb) {
    case 'd':
      if (v.kind() != Value::Kind::kInt) return std::nullopt;
      return fmt::format(fmt::runtime(pattern + "d}"), v.as_int());
    case 'x':
    case 'X':
      return FormatHex(verb, pattern, v);
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      return FormatFloat(verb, s, pattern, v);
    case 't':
      if (v.kind() != Value::Kind::kBool) return std::nullopt;
      return fmt::format(fmt::runtime(pattern + "}"), v.as_bool() ? "true" : "false");
    case 'c': {
      if (v.kind() != Value::Kind::kInt) return std::nullopt;
      std::string u;
      text::AppendUtf8(u, static_cast<char32_t>(static_cast<std::uint32_t>(v.as_int())));
      return u;
    }
    // These verbs check no kind, because Printed supplies the text for whatever value comes in.
    case 'q':
    case 's':
    case 'v':
      return FormatText(verb, s, pattern, v);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Format(char verb, const Spec& s, const Value& v) {
  // fmt throws when a pattern does not suit the value's type. Turning that into nullopt lets
  // Printf report it like any other mismatch instead of failing the call.
  try {
    return FormatUnchecked(verb, s, v);
  } catch (const fmt::format_error&) {
    return std::nullopt;
  }
}

// "%!(EXTRA kind=value, ...)" for the arguments no verb took.
void AppendExtra(std::string& out, std::span<const Value* const> extra) {
  out.append("%!(EXTRA ");
  for (std::size_t k = 0; k < extra.size(); ++k) {
    if (k > 0) out.append(", ");
    out.append(KindName(*extra[k]));
    out.push_back('=');
    AppendPrinted(out, *extra[k]);
  }
  out.push_back(')');
}

}  // namespace

// Problems in the format are written into the output, and the rest is still processed where
// possible. The pointers in args are dereferenced unchecked, so none may be null.
std::string Printf(std::string_view f, std::span<const Value* const> args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    ++i;
    // Leaves i on the verb, which the loop's own ++i then steps over.
    Spec spec = ReadSpec(f, i);
    // The empty test must come first, since substr(1) on an empty string throws. If both numbers
    // are too large, the width is the one reported.
    if (TooLarge(spec.width) || (!spec.prec.empty() && TooLarge(spec.prec.substr(1)))) {
      out.append(TooLarge(spec.width) ? "%!(BADWIDTH)" : "%!(BADPREC)");
      // The refused verb still uses up its argument, so later verbs keep theirs. This can push
      // next past args.size(), which is why the tests below compare with >= and < rather than for
      // equality.
      if (i < f.size()) ++next;
      continue;
    }
    if (i >= f.size()) {
      // "50%" ends as "50%!(NOVERB)"; leaving the loop still lets unused arguments be listed
      // below.
      out.append("%!(NOVERB)");
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next >= args.size()) {
      // "%d %d" with the single argument 7 gives "7 %!d(MISSING)".
      out.append(fmt::format("%!{}(MISSING)", verb));
    } else {
      // The argument is used up before formatting, so a mismatch does not shift the ones after it.
      const Value& v = *args[next++];
      std::optional<std::string> s = Format(verb, spec, v);
      out.append(s ? *s : fmt::format("%!{}({}={})", verb, KindName(v), Printed(v)));
    }
  }
  if (next < args.size()) AppendExtra(out, args.subspan(next));
  return out;
}

}  // namespace platform::view::detail
