// A validation's failures as the form pages show them: translated, first
// letter upper case.

#include "internal/helpers/validate.hpp"

#include <unicode/uchar.h>

#include "platform/core/text.hpp"

namespace quillmere::helpers {

namespace {

// `s` with its first character in Unicode upper case.
void UpperFirst(std::string& s) {
  if (s.empty()) return;
  platform::text::Utf8Char first = platform::text::DecodeUtf8(s, 0);
  // Text that does not start with valid UTF-8 is left as it is.
  if (!first.valid) return;
  const char32_t upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.cp)));
  if (upper == first.cp) return;
  std::string head;
  platform::text::AppendUtf8(head, upper);
  // Replaces by byte counts, as the two encodings may differ in length.
  s.replace(0, first.size, head);
}

}  // namespace

ErrorMap FormatValidateErrors(const std::optional<platform::validator::ValidationErrors>& errors,
                              const platform::validator::Translator& trans) {
  ErrorMap out;
  if (!errors) return out;
  for (const platform::validator::FieldError& e : *errors) {
    std::string message = trans.Translate(e);
    UpperFirst(message);
    // A later failure for the same namespace overwrites the earlier one.
    out.insert_or_assign(e.ns, std::move(message));
  }
  return out;
}

}  // namespace quillmere::helpers
