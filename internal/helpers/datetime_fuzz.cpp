// libFuzzer target: any text through the stored-date parser, and every date
// it accepts printed back.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/helpers/datetime.hpp"

// Every text the parser accepts must print back to the date it was read from.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = quillmere::helpers::ParseDateTime(text);
  if (t) {
    std::string form = quillmere::helpers::FormatDateForm(*t);
    if (text.substr(0, 10) != form) std::abort();
    if (quillmere::helpers::FormatDateStr(*t).empty()) std::abort();
  } else if (t.error().Text().empty()) {
    std::abort();
  }
  return 0;
}
