#pragma once

// Test helper: a temporary template directory, removed when it goes away.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace platform::view::testing {

class TempTemplates {
 public:
  TempTemplates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmviewXXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~TempTemplates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempTemplates(const TempTemplates&) = delete;
  TempTemplates& operator=(const TempTemplates&) = delete;

  // Writes `text` to the relative path `rel`, making directories as needed.
  void Write(std::string_view rel, std::string_view text) const {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  std::string path() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace platform::view::testing
