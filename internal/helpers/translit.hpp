#pragma once

// Addresses made from Russian titles: GOST 7.79-2000 system B, as the
// editor's form script (web/js/editor.js) makes them too; the table of
// cases both are tested against is testdata/translit_cases.json.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::helpers {

// The longest address Slug makes, in bytes (all of them ASCII).
inline constexpr std::size_t kSlugMax = 80;

// The address of a title: each Cyrillic letter by GOST 7.79-2000 system B
// without its marks (ъ and ь give nothing, ы is "y", э is "e"; ц is "c"
// before a letter that starts with i, e, y or j, else "cz"), Latin letters
// lower-cased, digits kept, and every run of anything else (blanks,
// punctuation, other scripts) one hyphen; no hyphen at either end; cut to
// kSlugMax at the last hyphen that fits, or at kSlugMax when none does.
// Never fails; an empty result means the title had nothing to spell.
std::string Slug(std::string_view title);

}  // namespace quillmere::helpers
