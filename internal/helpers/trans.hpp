#pragma once

// The Russian translator of the form pages' validation messages.

#include "platform/core/result.hpp"
#include "platform/validator/validator.hpp"

namespace quillmere::helpers {

// The Russian translator of the form pages. Registers the validator's Russian
// messages for it on `v` as a side effect; fails, with no translator, when
// the locale cannot be made or the registration fails. Cheap enough to call
// for every request: the catalogue is shared, immutable, by all translators.
platform::Result<platform::validator::Translator> GetDefaultTranslator(
    platform::validator::Validator& v);

}  // namespace quillmere::helpers
