// Fuzz target: any settings text parses without a fault, and what is stored
// never holds a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/services/env/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = quillmere::env::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && (*r)->GetAppPort().find('\n') != std::string::npos) std::abort();
  return 0;
}
