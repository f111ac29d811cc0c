#include "platform/validator/validator.hpp"

namespace platform::validator {

std::string FieldError::Error() const {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

bool IsURI(std::string_view) { return false; }

class Locale {
 public:
  std::string name;
};

struct Translator::Catalogue {};

Translator::Translator() = default;
Translator::Translator(std::shared_ptr<const Locale> locale) : locale_(std::move(locale)) {}
std::string_view Translator::LocaleName() const { return locale_ ? locale_->name : ""; }
Error Translator::Add(std::string_view, std::string_view, bool) { return Error(); }
Error Translator::AddCardinal(std::string_view, std::string_view, PluralRule, bool) {
  return Error();
}
Result<std::string> Translator::T(std::string_view, std::initializer_list<std::string_view>) const {
  return std::string();
}
Result<std::string> Translator::C(std::string_view, double, int, std::string_view) const {
  return std::string();
}
std::string Translator::FmtNumber(double, int) const { return std::string(); }
PluralRule Translator::CardinalPluralRule(double, int) const { return PluralRule::kOther; }
std::string Translator::Translate(const FieldError& e) const { return e.Error(); }
Error Translator::RegisterTranslation(std::string_view, Error (*)(Translator&), TranslationFunc,
                                      bool) {
  return Error();
}

UniversalTranslator::UniversalTranslator(Translator fallback, std::vector<Translator> supported)
    : fallback_(std::move(fallback)), supported_(std::move(supported)) {}
std::pair<Translator, bool> UniversalTranslator::GetTranslator(std::string_view) const {
  return {fallback_, false};
}

Result<std::shared_ptr<const Locale>> NewLocale(std::string_view name) {
  auto l = std::make_shared<Locale>();
  l->name = std::string(name);
  return std::shared_ptr<const Locale>(std::move(l));
}

std::optional<FieldError> Validator::Var(std::string_view, std::string_view,
                                         const std::string&) const {
  return std::nullopt;
}
Error Validator::RegisterDefaultTranslations(Translator&) { return Error(); }
void Validator::CheckField(std::string_view, fields::ConstSlot, ValidationErrors&) const {}

}  // namespace platform::validator
