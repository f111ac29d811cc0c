// The Russian translator of the form pages.

#include "internal/helpers/trans.hpp"

namespace quillmere::helpers {

platform::Result<platform::validator::Translator> GetDefaultTranslator(
    platform::validator::Validator& v) {
  auto ru = platform::validator::NewLocale("ru");
  if (!ru) return platform::Fail(ru.error());
  platform::validator::Translator t(*ru);
  // The same Russian locale fills both arguments, so there is no other language the lookup below
  // could give; that is why `found` is dropped instead of being checked.
  platform::validator::UniversalTranslator uni(t, {t});
  auto [trans, found] = uni.GetTranslator("ru");
  (void)found;
  if (platform::Error err = v.RegisterDefaultTranslations(trans)) return platform::Fail(err);
  return trans;
}

}  // namespace quillmere::helpers
