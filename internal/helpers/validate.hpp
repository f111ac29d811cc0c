#pragma once

// The error map of a form page: each failing field's Russian message.

#include <map>
#include <optional>
#include <string>

#include "platform/validator/validator.hpp"

namespace quillmere::helpers {

// A field's namespace ("TagForm.URL") to its Russian message.
using ErrorMap = std::map<std::string, std::string>;

// The error map of one validation: each failure translated with `trans`, its
// first character upper-cased, stored under the failure's namespace. An
// absent `errors` gives an empty map.
ErrorMap FormatValidateErrors(const std::optional<platform::validator::ValidationErrors>& errors,
                              const platform::validator::Translator& trans);

}  // namespace quillmere::helpers
