#pragma once

// Stand-in for the media library (internal/services/media) until it is
// merged: the same declarations; every file is refused.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace quillmere::media {

constexpr std::size_t kMaxUpload = 10 * 1024 * 1024;

class Store {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  platform::Result<std::string> Save(std::string_view) const {
    return platform::Fail(platform::Error("media: not built yet"));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace quillmere::media
