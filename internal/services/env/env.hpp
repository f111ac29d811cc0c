#pragma once

// The settings, read from the settings file at start.

#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/core/result.hpp"

namespace quillmere::env {

// The default settings file, relative to the working directory (cmd/app).
inline constexpr std::string_view kDefaultPath = "../../config/.env";

// Longest line the settings file may hold, line feed not counted.
inline constexpr std::size_t kMaxLineLength = 65535;

// Reads the settings file named by ENV_PATH, or the default path when it is
// unset or empty.
platform::Result<std::shared_ptr<const interfaces::IEnv>> Init();

// Reads the settings from the file at `path`.
platform::Result<std::shared_ptr<const interfaces::IEnv>> ReadFile(const std::string& path);

// Parses settings text (the whole content of a settings file).
platform::Result<std::shared_ptr<const interfaces::IEnv>> Parse(std::string_view content);

}  // namespace quillmere::env
