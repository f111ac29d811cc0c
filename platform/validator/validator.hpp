#pragma once

// Rule validation of described records (platform/core/fields.hpp) and the
// translators that turn a failure into a message of one locale.
//
// Rules, checked left to right; a field's first failing rule is its only
// failure, and fields without rules are skipped:
//   required  text: not empty (blanks count); bool: true; int64: not 0
//   max=N     text: at most N code points; int64: at most N
//   min=N     text: at least N code points; int64: at least N
//   len=N     text: exactly N code points; int64: equal to N
//   uri       text: cut before its first "#", not empty, and an HTTP request
//             target: an absolute URI with a scheme or an absolute path
//   omitempty a zero value skips the field's remaining rules
// A rule the validator does not know, or one given to a field kind it does
// not apply to, fails with that rule's tag.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/fields.hpp"
#include "platform/core/result.hpp"

namespace platform::validator {

// One field that failed one rule.
struct FieldError {
  std::string field;  // declared name, "URL"
  std::string ns;     // record type and declared name, "TagForm.URL"
  std::string tag;    // the failing rule, "max"
  std::string param;  // the rule's parameter, "255"; empty for none
  std::string kind;   // the field's kind, "string", "bool", "int64"

  // "Key: 'TagForm.URL' Error:Field validation for 'URL' failed on the 'max' tag"
  std::string Error() const;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

using ValidationErrors = std::vector<FieldError>;

// True when `s`, cut before its first "#", is a non-empty HTTP request
// target: an absolute URI with a scheme or an absolute path (RFC 3986 and
// RFC 9112 grammar, so spaces and raw non-ASCII bytes are refused).
bool IsURI(std::string_view s);

// CLDR plural categories.
enum class PluralRule { kUnknown, kZero, kOne, kTwo, kFew, kMany, kOther };

// The data of one locale (ICU's plural rules and number format for it). Made
// once per locale name and shared, immutable, by every translator of it.
class Locale;

// A locale's messages. Copies are cheap and share the catalogue until one of
// them adds a message of its own. A default-made translator has no locale
// and no messages.
class Translator {
 public:
  Translator();
  explicit Translator(std::shared_ptr<const Locale> locale);

  // The locale's name, "ru"; empty for none.
  std::string_view LocaleName() const;

  // Adds the text of message `key`; {0}, {1}... are its parameters. An
  // existing key is an error unless `override` is set.
  Error Add(std::string_view key, std::string_view text, bool override);

  // Adds the text of message `key` for numbers of plural category `rule`;
  // {0} is the number. An existing key and rule is an error unless
  // `override` is set; a rule the locale does not use is an error.
  Error AddCardinal(std::string_view key, std::string_view text, PluralRule rule, bool override);

  // Message `key` with its parameters put in place.
  Result<std::string> T(std::string_view key, std::initializer_list<std::string_view> params) const;

  // The cardinal message `key` for `number` with `digits` decimals, its
  // {0} replaced by `formatted`.
  Result<std::string> C(std::string_view key, double number, int digits,
                        std::string_view formatted) const;

  // `number` with `digits` decimals in the locale's number format.
  std::string FmtNumber(double number, int digits) const;

  // The plural category of `number` with `digits` decimals.
  PluralRule CardinalPluralRule(double number, int digits) const;

  // The message of one failure, built by the function registered for its
  // rule (RegisterTranslation); without one, FieldError::Error().
  std::string Translate(const FieldError& e) const;

  // A function that builds the message of a failure of one rule.
  using TranslationFunc = std::string (*)(const Translator& t, const FieldError& e);
  // Registers `fn` for failures of rule `tag`, after `add` put the messages
  // it uses in place; `add`'s error is returned and nothing is registered.
  Error RegisterTranslation(std::string_view tag, Error (*add)(Translator& t), TranslationFunc fn,
                            bool override);

  struct Catalogue;  // the messages; shared between copies

 private:
  Catalogue& Own();  // copy on write

  std::shared_ptr<const Locale> locale_;
  std::shared_ptr<const Catalogue> catalogue_;

  friend class Validator;
};

// A set of translators with one fallback: GetTranslator gives the
// translator of a supported locale, or the fallback.
class UniversalTranslator {
 public:
  UniversalTranslator(Translator fallback, std::vector<Translator> supported);

  // The translator of locale `name` (compared in lower case) and true, or
  // the fallback and false.
  std::pair<Translator, bool> GetTranslator(std::string_view name) const;
  const Translator& GetFallback() const { return fallback_; }

 private:
  Translator fallback_;
  std::vector<Translator> supported_;
};

// The data of locale `name`. Only "ru" is known; any other name is an error.
Result<std::shared_ptr<const Locale>> NewLocale(std::string_view name);

class Validator {
 public:
  // Validates every described field of `record` in declared order; nullopt
  // when nothing failed.
  template <class Record>
  std::optional<ValidationErrors> Struct(const Record& record) const {
    const fields::Description<Record>& d = Record::Describe();
    ValidationErrors errors;
    for (const fields::Field<Record>& f : d.fields) {
      if (f.info.rules.empty()) continue;
      const void* ptr = std::visit([&](auto m) -> const void* { return &(record.*m); }, f.member);
      CheckField(d.type_name, fields::ConstSlot{&f.info, ptr}, errors);
    }
    if (errors.empty()) return std::nullopt;
    return errors;
  }

  // Validates one text against `rules` as a field named `name`; the
  // failure's namespace is the name alone.
  std::optional<FieldError> Var(std::string_view name, std::string_view rules,
                                const std::string& value) const;

  // Registers the Russian messages of every rule on `t`, whose locale must
  // be "ru". The catalogue is one process-wide constant that `t` shares, so
  // this is cheap. Fails when `t` is of another locale or already holds one
  // of these messages.
  Error RegisterDefaultTranslations(Translator& t);

 private:
  void CheckField(std::string_view type_name, fields::ConstSlot slot,
                  ValidationErrors& errors) const;
};

}  // namespace platform::validator
