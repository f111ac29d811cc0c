#include "internal/helpers/validate.hpp"

namespace quillmere::helpers {

ErrorMap FormatValidateErrors(const std::optional<platform::validator::ValidationErrors>& errors,
                              const platform::validator::Translator& trans) {
  ErrorMap out;
  if (!errors) return out;
  for (const platform::validator::FieldError& e : *errors) out[e.ns] = trans.Translate(e);
  return out;
}

}  // namespace quillmere::helpers
