// Fuzz target: the uri rule on any text never faults and depends only on the
// text before its first "#"; an accepted text is non-empty there, holds no
// blank, control or non-ASCII byte, and starts with "/" or a scheme. The max
// rule and its Russian message run on the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/text.hpp"
#include "platform/validator/validator.hpp"

namespace {

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::validator;
  std::string s(reinterpret_cast<const char*>(data), size);
  const bool ok = IsURI(s);
  const std::string cut = s.substr(0, s.find('#'));
  if (IsURI(cut) != ok) std::abort();
  if (IsURI(cut + "#" + s) != ok) std::abort();
  if (ok) {
    if (cut.empty()) std::abort();
    for (char c : cut) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F) std::abort();
    }
    if (cut.front() != '/' && !IsSchemeStart(cut.front())) std::abort();
  }

  static Validator v;
  static const Translator trans = [] {
    auto locale = NewLocale("ru");
    if (!locale) std::abort();
    Translator t(*locale);
    if (v.RegisterDefaultTranslations(t)) std::abort();
    return t;
  }();
  const bool long_text = platform::text::CodePointCount(s) > 8;
  auto e = v.Var("F", "uri,max=8", s);
  if (ok && !long_text && e) std::abort();
  if (e && trans.Translate(*e).empty()) std::abort();
  return 0;
}
