// Rule validation of described records, and the translators of its
// failures.

#include "platform/validator/validator.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/core/text.hpp"

namespace platform::validator {

namespace {

// Checks field values against comma-separated rule texts and turns a failure into a message, in
// Russian or in a fixed English form. Struct and Var both lead to CheckField, which walks the
// rules with ForEachRule, tests them with Check and records the first failure as a FieldError.
// Translator::Translate then picks a function by the failing tag; for a limit it formats the
// number, chooses the plural noun and fills the text. Locale data and the default Russian
// catalogue are built once per process and shared by pointer, so a translator that shares its
// catalogue copies it before a change.
constexpr std::size_t kPluralRules = 7;

// The index into the per-category arrays, which hold kPluralRules slots. That constant must equal
// the number of PluralRule values, kUnknown included, or the last category would index past the
// end.
std::size_t RuleIndex(PluralRule rule) { return static_cast<std::size_t>(rule); }

std::string_view RuleName(PluralRule rule) {
  switch (rule) {
    case PluralRule::kZero:
      return "zero";
    case PluralRule::kOne:
      return "one";
    case PluralRule::kTwo:
      return "two";
    case PluralRule::kFew:
      return "few";
    case PluralRule::kMany:
      return "many";
    case PluralRule::kOther:
      return "other";
    case PluralRule::kUnknown:
      break;
  }
  return "unknown";
}

// Maps the keywords ICU gives for plural categories. The match is exact, and callers must handle
// kUnknown: NewLocale skips it and CardinalPluralRule turns it into kOther.
PluralRule RuleFromKeyword(std::string_view k) {
  if (k == "zero") return PluralRule::kZero;
  if (k == "one") return PluralRule::kOne;
  if (k == "two") return PluralRule::kTwo;
  if (k == "few") return PluralRule::kFew;
  if (k == "many") return PluralRule::kMany;
  if (k == "other") return PluralRule::kOther;
  return PluralRule::kUnknown;
}

// Puts params[i] in place of every "{i}" of `text`; other braces stay.
std::string Substitute(std::string_view text, std::initializer_list<std::string_view> params) {
  std::string out;
  out.reserve(text.size() + 16);
  // One pass over the pattern: an inserted parameter is not scanned again, so a field name that
  // itself contains "{1}" comes out unchanged.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      // Reads at most three digits, which also keeps the index from overflowing. "{1234}" stops
      // before the 4, finds no closing brace there and is copied as plain text.
      while (j < text.size() && j - i <= 3 && text[j] >= '0' && text[j] <= '9') {
        index = index * 10 + static_cast<std::size_t>(text[j] - '0');
        ++j;
      }
      // Needs at least one digit, a closing brace and an index that has a parameter. With two
      // parameters "{1}" is replaced, while "{2}" and "{}" stay as they are.
      if (j > i + 1 && j < text.size() && text[j] == '}' && index < params.size()) {
        out.append(params.begin()[index]);
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// A rule of a rules text: "max=255" is {"max", "255"}.
struct Rule {
  // Both views point into the rules text, so a Rule must not outlive it.
  std::string_view tag;
  std::string_view param;
};

// Calls `f` for the rules from left to right until it returns false. Empty pieces are skipped, so
// "uri,,max=8" gives two rules. Only the first "=" splits a rule, and a parameter can't contain a
// comma.
template <class F>
void ForEachRule(std::string_view rules, F&& f) {
  while (!rules.empty()) {
    std::size_t comma = rules.find(',');
    std::string_view one = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (one.empty()) continue;
    std::size_t eq = one.find('=');
    Rule r{one.substr(0, eq),
           eq == std::string_view::npos ? std::string_view() : one.substr(eq + 1)};
    if (!f(r)) return;
  }
}

// The whole text must be the number: "8x", " 8", "+8", an empty text and a value out of T's range
// all give false. With an unsigned T, "-1" is refused too.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Tells whether the value counts as missing, for both required and omitempty. `p` must point to an
// object of the type that `kind` names, because the casts are unchecked.
bool IsZero(fields::Kind kind, const void* p) {
  switch (kind) {
    case fields::Kind::kInt64:
      return *static_cast<const std::int64_t*>(p) == 0;
    case fields::Kind::kBool:
      return !*static_cast<const bool*>(p);
    case fields::Kind::kString:
      return static_cast<const std::string*>(p)->empty();
  }
  return true;
}

// Compares a length or a number with a rule's parameter.
enum class Cmp { kMax, kMin, kLen };

bool Holds(Cmp cmp, std::uint64_t v, std::uint64_t limit) {
  switch (cmp) {
    case Cmp::kMax:
      return v <= limit;
    case Cmp::kMin:
      return v >= limit;
    case Cmp::kLen:
      return v == limit;
  }
  return false;
}

// True when `value` of kind `kind` passes `r`.
bool Check(const Rule& r, fields::Kind kind, const void* value) {
  if (r.tag == "required") return !IsZero(kind, value);
  if (r.tag == "uri") {
    return kind == fields::Kind::kString && IsURI(*static_cast<const std::string*>(value));
  }
  // The remaining rules share one parameter format, so the tag is first reduced to a comparison
  // and the field's kind then decides what is compared.
  Cmp cmp;
  if (r.tag == "max") {
    cmp = Cmp::kMax;
  } else if (r.tag == "min") {
    cmp = Cmp::kMin;
  } else if (r.tag == "len") {
    cmp = Cmp::kLen;
  } else {
    return false;  // a rule nobody knows never holds
  }
  if (kind == fields::Kind::kString) {
    std::uint64_t limit = 0;
    // A limit that isn't a whole non-negative number makes the rule fail for every text, the same
    // outcome as an unknown rule; no separate error is raised.
    if (!ParseNumber(r.param, limit)) return false;
    const std::string& s = *static_cast<const std::string*>(value);
    return Holds(cmp, text::CodePointCount(s), limit);
  }
  // Signed numbers are compared here and not through Holds, whose unsigned parameters would turn
  // -1 into 18446744073709551615 and make it fail max=8.
  if (kind == fields::Kind::kInt64) {
    std::int64_t limit = 0;
    if (!ParseNumber(r.param, limit)) return false;
    const std::int64_t v = *static_cast<const std::int64_t*>(value);
    switch (cmp) {
      case Cmp::kMax:
        return v <= limit;
      case Cmp::kMin:
        return v >= limit;
      case Cmp::kLen:
        return v == limit;
    }
  }
  // A bool ends up here: max, min and len do not apply to it and so fail.
  return false;
}

}  // namespace

// The English text, which is also the fallback wherever a translation can't be made.
std::string FieldError::Error() const {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

// The cut comes before the empty test, so "#top" is refused as empty. "/a?b=1#c" is parsed as
// "/a?b=1" in origin form; text with another first character must be an absolute URI, so
// "example.com/a" fails for want of a scheme.
bool IsURI(std::string_view s) {
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (s.empty()) return false;
  if (s.front() == '/') return boost::urls::parse_origin_form(s).has_value();
  return boost::urls::parse_absolute_uri(s).has_value();
}

// ---------------------------------------------------------------------------
// Locales

class Locale {
 public:
  std::string name;
  icu::number::LocalizedNumberFormatter number;  // immutable, safe to share
  // The number format with 0 to 3 decimals, made once: a formatter that is
  // used again and again compiles itself into a fast form, a new one does not.
  std::array<icu::number::LocalizedNumberFormatter, 4> fixed;

  // Null for more than 3 decimals or a negative count; Format then builds a formatter for that one
  // call.
  const icu::number::LocalizedNumberFormatter* Fixed(int digits) const {
    return digits >= 0 && digits < static_cast<int>(fixed.size()) ? &fixed[digits] : nullptr;
  }
  std::unique_ptr<const icu::PluralRules> plural;
  std::array<bool, kPluralRules> uses{};  // the plural categories the locale has
};

// The name is matched exactly, so "RU" is an error here. The static result also keeps a failure:
// if ICU's data can't be loaded on the first call, later calls return the same error without
// trying again.
Result<std::shared_ptr<const Locale>> NewLocale(std::string_view name) {
  if (name != "ru") return Fail(Error("validator: unknown locale \"" + std::string(name) + "\""));
  // The locale's data is read once and shared by every translator of it.
  static const Result<std::shared_ptr<const Locale>> kRussian =
      []() -> Result<std::shared_ptr<const Locale>> {
    auto l = std::make_shared<Locale>();
    l->name = "ru";
    icu::Locale ru("ru");
    UErrorCode status = U_ZERO_ERROR;
    l->plural.reset(icu::PluralRules::forLocale(ru, UPLURAL_TYPE_CARDINAL, status));
    if (U_FAILURE(status) || !l->plural) {
      return Fail(Error(std::string("validator: no plural rules for ru: ") + u_errorName(status)));
    }
    l->number = icu::number::NumberFormatter::withLocale(ru);
    for (std::size_t d = 0; d < l->fixed.size(); ++d) {
      l->fixed[d] = l->number.precision(icu::number::Precision::fixedFraction(static_cast<int>(d)));
    }
    // getKeywords hands its enumeration over to the caller, so the unique_ptr frees it.
    std::unique_ptr<icu::StringEnumeration> keywords(l->plural->getKeywords(status));
    if (U_FAILURE(status) || !keywords) {
      return Fail(
          Error(std::string("validator: no plural keywords for ru: ") + u_errorName(status)));
    }
    // Records which categories exist, which AddCardinal later checks against. A failure ends the
    // loop and stays in `status`; ICU calls do nothing once it is set, so the check after the
    // probe reports it.
    while (const char* k = keywords->next(nullptr, status)) {
      if (U_FAILURE(status)) break;
      PluralRule rule = RuleFromKeyword(k);
      if (rule != PluralRule::kUnknown) l->uses[RuleIndex(rule)] = true;
    }
    // Formatting once shows that the number format's data is there.
    icu::number::FormattedNumber probe = l->number.formatInt(255, status);
    probe.toString(status);
    if (U_FAILURE(status)) {
      return Fail(Error(std::string("validator: no number format for ru: ") + u_errorName(status)));
    }
    return std::shared_ptr<const Locale>(std::move(l));
  }();
  return kRussian;
}

// ---------------------------------------------------------------------------
// Translators

struct Translator::Catalogue {
  // Plain messages and plural messages are looked up in separate maps, so one key may appear in
  // both. The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> texts;
  // One slot per plural category, indexed by RuleIndex; an empty slot means that form was not
  // added.
  std::map<std::string, std::array<std::optional<std::string>, kPluralRules>, std::less<>>
      cardinals;
  // Keyed by rule tag, not by message key.
  std::map<std::string, TranslationFunc, std::less<>> funcs;
};

Translator::Translator() = default;
Translator::Translator(std::shared_ptr<const Locale> locale) : locale_(std::move(locale)) {}

// The view points into the shared Locale, so it lasts as long as some owner keeps that locale
// alive.
std::string_view Translator::LocaleName() const {
  return locale_ ? std::string_view(locale_->name) : std::string_view();
}

// Gives a catalogue that may be written: a new one if there is none, a copy if others share it,
// otherwise the present one. The process-wide Russian catalogue keeps a reference of its own, so a
// translator that took it copies before writing. Use the reference at once: a Translator copied
// later would share the same object and see the writes.
Translator::Catalogue& Translator::Own() {
  if (!catalogue_) {
    catalogue_ = std::make_shared<Catalogue>();
  } else if (catalogue_.use_count() > 1) {
    catalogue_ = std::make_shared<Catalogue>(*catalogue_);
  }
  // Only this translator holds the catalogue now.
  return const_cast<Catalogue&>(*catalogue_);
}

Error Translator::Add(std::string_view key, std::string_view text, bool override) {
  // The conflict test comes before Own, so a refused message neither copies nor changes the
  // catalogue.
  if (!override && catalogue_ && catalogue_->texts.contains(key)) {
    return Error("translator: conflicting key \"" + std::string(key) + "\" for locale \"" +
                 std::string(LocaleName()) + "\"");
  }
  Own().texts.insert_or_assign(std::string(key), std::string(text));
  return Error();
}

Error Translator::AddCardinal(std::string_view key, std::string_view text, PluralRule rule,
                              bool override) {
  // The locale test must stand first, since `uses` is read through the pointer. kUnknown is
  // refused explicitly although it has an array slot.
  if (!locale_ || rule == PluralRule::kUnknown || !locale_->uses[RuleIndex(rule)]) {
    return Error("translator: plural rule \"" + std::string(RuleName(rule)) +
                 "\" is not used by locale \"" + std::string(LocaleName()) + "\"");
  }
  if (!override && catalogue_) {
    auto it = catalogue_->cardinals.find(key);
    if (it != catalogue_->cardinals.end() && it->second[RuleIndex(rule)]) {
      return Error("translator: conflicting key \"" + std::string(key) + "\" rule \"" +
                   std::string(RuleName(rule)) + "\" for locale \"" + std::string(LocaleName()) +
                   "\"");
    }
  }
  // The first form of a key creates its entry with the other slots empty; later forms fill in
  // theirs.
  Own().cardinals[std::string(key)][RuleIndex(rule)] = std::string(text);
  return Error();
}

Result<std::string> Translator::T(std::string_view key,
                                  std::initializer_list<std::string_view> params) const {
  if (catalogue_) {
    auto it = catalogue_->texts.find(key);
    if (it != catalogue_->texts.end()) return Substitute(it->second, params);
  }
  return Fail(Error("translator: unknown key \"" + std::string(key) + "\""));
}

// `number` and `digits` only choose the form, and `formatted` is what gets printed, so the caller
// must format with the same digits. In Russian 21 picks "one", 22 "few" and 255 "many".
Result<std::string> Translator::C(std::string_view key, double number, int digits,
                                  std::string_view formatted) const {
  if (catalogue_) {
    auto it = catalogue_->cardinals.find(key);
    if (it != catalogue_->cardinals.end()) {
      PluralRule rule = CardinalPluralRule(number, digits);
      const std::optional<std::string>& text = it->second[RuleIndex(rule)];
      if (text) return Substitute(*text, {formatted});
      // A missing form is an error and does not fall back to kOther, which would give a
      // grammatically wrong noun.
      return Fail(Error("translator: no \"" + std::string(RuleName(rule)) + "\" form of \"" +
                        std::string(key) + "\""));
    }
  }
  return Fail(Error("translator: unknown cardinal key \"" + std::string(key) + "\""));
}

namespace {

// Limits the decimals to 0 through 15: -1 becomes 0 and 20 becomes 15.
int ClampDigits(int digits) { return digits < 0 ? 0 : (digits > 15 ? 15 : digits); }

// FmtNumber and CardinalPluralRule both format through here, so the category is chosen for the
// very digits that are shown.
icu::number::FormattedNumber Format(const Locale& l, double number, int digits,
                                    UErrorCode& status) {
  digits = ClampDigits(digits);
  if (const icu::number::LocalizedNumberFormatter* f = l.Fixed(digits)) {
    return f->formatDouble(number, status);
  }
  return l.number.precision(icu::number::Precision::fixedFraction(digits))
      .formatDouble(number, status);
}

}  // namespace

std::string Translator::FmtNumber(double number, int digits) const {
  std::string out;
  // Without a locale, or for infinity and NaN, the shortest plain form is written and `digits` is
  // ignored: 2.5 with two decimals gives "2.5". If ICU fails further down, the result is empty.
  if (!locale_ || !std::isfinite(number)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    if (ec == std::errc()) out.assign(buf, end);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString s = Format(*locale_, number, digits, status).toString(status);
  if (U_FAILURE(status)) return out;
  s.toUTF8String(out);
  return out;
}

// Answers kOther whenever no category can be worked out: no locale, a number that isn't finite, or
// an ICU error.
PluralRule Translator::CardinalPluralRule(double number, int digits) const {
  if (!locale_ || !std::isfinite(number)) return PluralRule::kOther;
  UErrorCode status = U_ZERO_ERROR;
  icu::number::FormattedNumber f = Format(*locale_, number, digits, status);
  if (U_FAILURE(status)) return PluralRule::kOther;
  // Selecting on the formatted number and not on the double makes visible decimals count: in
  // Russian 1 is "one", but 1 shown as "1,0" is "other".
  icu::UnicodeString keyword = locale_->plural->select(f, status);
  if (U_FAILURE(status)) return PluralRule::kOther;
  std::string k;
  keyword.toUTF8String(k);
  PluralRule rule = RuleFromKeyword(k);
  return rule == PluralRule::kUnknown ? PluralRule::kOther : rule;
}

std::string Translator::Translate(const FieldError& e) const {
  if (catalogue_) {
    auto it = catalogue_->funcs.find(e.tag);
    if (it != catalogue_->funcs.end()) return it->second(*this, e);
  }
  return e.Error();
}

Error Translator::RegisterTranslation(std::string_view tag, Error (*add)(Translator& t),
                                      TranslationFunc fn, bool override) {
  if (!override && catalogue_ && catalogue_->funcs.contains(tag)) {
    return Error("translator: a translation of \"" + std::string(tag) + "\" is registered already");
  }
  // The messages go in first, so `fn` is never stored when adding them failed. A null `add`
  // registers the function alone.
  if (add) {
    if (Error err = add(*this)) return err;
  }
  Own().funcs.insert_or_assign(std::string(tag), fn);
  return Error();
}

UniversalTranslator::UniversalTranslator(Translator fallback, std::vector<Translator> supported)
    : fallback_(std::move(fallback)), supported_(std::move(supported)) {}

// Only the asked name is lowered, so "RU" finds a translator whose locale is named "ru". The first
// match wins, and the returned copy shares its catalogue with the stored one.
std::pair<Translator, bool> UniversalTranslator::GetTranslator(std::string_view name) const {
  const std::string lower = text::ToLower(name);
  for (const Translator& t : supported_) {
    if (t.LocaleName() == lower) return {t, true};
  }
  return {fallback_, false};
}

// ---------------------------------------------------------------------------
// The Russian catalogue

namespace {

// The number of a rule's parameter and its decimals ("255" is 255 and 0).
std::pair<double, int> ParamNumber(std::string_view param) {
  double v = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), v);
  if (ec != std::errc()) return {0, 0};
  std::size_t dot = param.find('.');
  int digits = dot == std::string_view::npos ? 0 : static_cast<int>(param.size() - dot - 1);
  return {v, digits};
}

std::string OrError(Result<std::string> r, const FieldError& e) {
  return r ? std::move(*r) : e.Error();
}

// "max", "min" and "len": a text's limit counts characters, with the noun in
// the plural form of the number; a number's limit is the number. `L`
// describes one rule: its tag, its message keys and the two messages.
template <class L>
std::string TranslateLimit(const Translator& t, const FieldError& e) {
  auto [number, digits] = ParamNumber(e.param);
  const std::string formatted = t.FmtNumber(number, digits);
  if (e.kind == "string") {
    Result<std::string> count = t.C(L::kCharacter, number, digits, formatted);
    if (!count) return e.Error();
    return OrError(t.T(L::kString, {e.field, *count}), e);
  }
  return OrError(t.T(L::kNumber, {e.field, formatted}), e);
}

// The templates below read these members by name, so a new limit rule needs the same set. Keys
// must differ between rules, because they share the catalogue's maps and are added without
// override. In kStringText {1} receives number and noun together; in kNumberText it is the bare
// number.
struct MaxRule {
  static constexpr char kTag[] = "max";
  static constexpr char kString[] = "max-string";
  static constexpr char kCharacter[] = "max-string-character";
  static constexpr char kNumber[] = "max-number";
  static constexpr char kStringText[] = "{0} должен содержать максимум {1}";
  static constexpr char kNumberText[] = "{0} должен быть меньше или равен {1}";
};
struct MinRule {
  static constexpr char kTag[] = "min";
  static constexpr char kString[] = "min-string";
  static constexpr char kCharacter[] = "min-string-character";
  static constexpr char kNumber[] = "min-number";
  static constexpr char kStringText[] = "{0} должен содержать минимум {1}";
  static constexpr char kNumberText[] = "{0} должен быть больше или равен {1}";
};
struct LenRule {
  static constexpr char kTag[] = "len";
  static constexpr char kString[] = "len-string";
  static constexpr char kCharacter[] = "len-string-character";
  static constexpr char kNumber[] = "len-number";
  static constexpr char kStringText[] = "{0} должен быть длиной в {1}";
  static constexpr char kNumberText[] = "{0} должен быть равен {1}";
};

// Adds the noun forms for one rule's limit. Each category listed must be one the locale reports,
// or AddCardinal fails and the registration stops. In Russian kOther serves fractions, as in "1,5
// символы".
Error AddCharacters(Translator& t, const char* key) {
  static constexpr std::pair<PluralRule, const char*> kForms[] = {
      {PluralRule::kOne, "{0} символ"},
      {PluralRule::kFew, "{0} символа"},
      {PluralRule::kMany, "{0} символов"},
      {PluralRule::kOther, "{0} символы"},
  };
  for (auto [rule, text] : kForms) {
    if (Error err = t.AddCardinal(key, text, rule, false)) return err;
  }
  return Error();
}

// Matches the `add` callback that RegisterTranslation expects, so it puts in all the messages
// TranslateLimit<L> will look up.
template <class L>
Error AddLimit(Translator& tr) {
  if (Error e = tr.Add(L::kString, L::kStringText, false)) return e;
  if (Error e = AddCharacters(tr, L::kCharacter)) return e;
  return tr.Add(L::kNumber, L::kNumberText, false);
}

template <class L>
Error RegisterLimit(Translator& t) {
  return t.RegisterTranslation(L::kTag, AddLimit<L>, TranslateLimit<L>, false);
}

// Stops at the first error, and registers without override so that a clash with existing messages
// is reported. The lambdas capture nothing because they must convert to plain function pointers.
// omitempty needs no entry: CheckField never records it as a failure.
Error BuildRussian(Translator& t) {
  if (Error err = t.RegisterTranslation(
          "required",
          [](Translator& tr) { return tr.Add("required", "{0} обязательное поле", false); },
          [](const Translator& tr, const FieldError& e) {
            return OrError(tr.T("required", {e.field}), e);
          },
          false)) {
    return err;
  }
  if (Error err = t.RegisterTranslation(
          "uri", [](Translator& tr) { return tr.Add("uri", "{0} должен быть URI", false); },
          [](const Translator& tr, const FieldError& e) {
            return OrError(tr.T("uri", {e.field}), e);
          },
          false)) {
    return err;
  }
  if (Error err = RegisterLimit<MaxRule>(t)) return err;
  if (Error err = RegisterLimit<MinRule>(t)) return err;
  return RegisterLimit<LenRule>(t);
}

}  // namespace

Error Validator::RegisterDefaultTranslations(Translator& t) {
  if (t.LocaleName() != "ru") {
    return Error("validator: no default translations for locale \"" + std::string(t.LocaleName()) +
                 "\"");
  }
  // The catalogue is built once, on a translator of its own, and then shared.
  static const Result<std::shared_ptr<const Translator::Catalogue>> kRussian =
      [&t]() -> Result<std::shared_ptr<const Translator::Catalogue>> {
    Translator scratch(t.locale_);
    if (Error err = BuildRussian(scratch)) return Fail(err);
    return scratch.catalogue_;
  }();
  if (!kRussian) return kRussian.error();
  // A translator without messages just takes the shared pointer; nothing is copied until it adds
  // something.
  if (!t.catalogue_) {
    t.catalogue_ = *kRussian;
    return Error();
  }
  // The translator has messages of its own: the defaults join them, and a
  // message both hold is a conflict, as with any other registration.
  return BuildRussian(t);
}

// ---------------------------------------------------------------------------
// Validation

void Validator::CheckField(std::string_view type_name, fields::ConstSlot slot,
                           ValidationErrors& errors) const {
  const fields::Info& info = *slot.info;
  bool omit = false;
  ForEachRule(info.rules, [&](const Rule& r) {
    // Affects only the rules to its right. With "omitempty,uri,max=255" an empty text stops here
    // without an error, while "abc" goes on, fails uri and is not tested against max.
    if (r.tag == "omitempty") {
      omit = IsZero(info.kind, slot.ptr);
      return !omit;
    }
    if (Check(r, info.kind, slot.ptr)) return true;
    FieldError e;
    e.field = std::string(info.name);
    // "TagForm" and "URL" give "TagForm.URL"; Var passes no type name, so there it is just the
    // field's name.
    e.ns = type_name.empty() ? e.field : std::string(type_name) + "." + e.field;
    e.tag = std::string(r.tag);
    e.param = std::string(r.param);
    e.kind = std::string(fields::KindName(info.kind));
    errors.push_back(std::move(e));
    return false;
  });
}

std::optional<FieldError> Validator::Var(std::string_view name, std::string_view rules,
                                         const std::string& value) const {
  // The description only views the caller's texts and lives for this call; the returned error
  // holds its own copies.
  fields::Info info{name, "", rules, fields::Kind::kString};
  ValidationErrors errors;
  CheckField("", fields::ConstSlot{&info, &value}, errors);
  if (errors.empty()) return std::nullopt;
  // CheckField stops at the first failure, so the front element is the whole result.
  return std::move(errors.front());
}

}  // namespace platform::validator
