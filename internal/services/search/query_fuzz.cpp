// Fuzz target: any box text is a query or one of the refusals, never a
// fault; a query has a part to look for, every part has terms, and the
// Xapian query it makes can be described.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/services/search/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto q =
      quillmere::search::ParseQuery(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!q) {
    if (quillmere::search::ProblemText(q.error()).empty()) std::abort();
    return 0;
  }
  bool wanted = false;
  for (const auto& part : q->parts) {
    if (part.terms.empty()) std::abort();
    wanted = wanted || !part.excluded;
  }
  if (!wanted) std::abort();
  (void)quillmere::search::ToXapian(*q).get_description();
  return 0;
}
