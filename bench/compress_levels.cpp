// The gzip and Brotli levels the kept forms could be made with, on real
// answers: for each file given, each level's size and the time to make it.
// The kept forms are made once per cached entry, on the first request that
// asks for one, so a level is worth its time only while a refresh of every
// page after a change (1,000 article pages) stays cheap beside its build.
//   compress_levels FILE...

#include <brotli/encode.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Runs `make` often enough to last about 200 ms; its size and time per run.
template <class Make>
void Measure(const char* what, int level, std::size_t original, Make make) {
  std::size_t size = make();
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(200)) {
    size = make();
    ++runs;
    now = std::chrono::steady_clock::now();
  }
  std::printf("  %-6s %2d %9zu bytes %6.2f %% %9.1f us\n", what, level, size,
              100.0 * size / original, Micros(now - start) / runs);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s: %zu bytes\n", argv[i], data.size());
    std::vector<char> out(data.size() * 2 + 1024);
    for (int level : {1, 4, 6, 9, 12}) {
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      Measure("gzip", level, data.size(), [&] {
        return libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
      });
      libdeflate_free_compressor(c);
    }
    for (int quality : {1, 3, 4, 5, 6, 9, 11}) {
      Measure("br", quality, data.size(), [&] {
        std::size_t n = out.size();
        BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data()));
        return n;
      });
    }
  }
}
