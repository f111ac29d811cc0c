#pragma once

// The article editor (ARTICLE_EDITOR=on): its settings, what it needs of the
// database and the media folder at start, the Markdown conversion and the
// rules of its article form.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::editor {

// MEDIA_DIR when unset: the project's var/media, relative to the working
// directory (cmd/app) like every other path of the server.
inline constexpr std::string_view kDefaultMediaDir = "../../var/media";

// The largest request body the server takes with the editor on: an image of
// the media library's 10 MiB and the form's texts beside it.
inline constexpr std::size_t kMaxFormBody = std::size_t{12} << 20;

// ARTICLE_EDITOR: false for empty or "off", true for "on" (blanks around
// the value aside); any other value is an error naming the key, which stops
// the start.
platform::Result<bool> Enabled(const interfaces::IEnv& env);

// True when ARTICLE_EDITOR is "on"; for code that runs after the start
// checked the value.
bool IsOn(const interfaces::IEnv& env);

// The media folder: MEDIA_DIR, or kDefaultMediaDir when it is empty.
std::filesystem::path MediaDir(const interfaces::IEnv& env);

// At start with the editor on, before serving: the media folder created
// (with its parents), the columns text_markdown, updated_time and image_alt
// added to article and the tables article_revision and article_redirect
// made when they are missing, and article.url made unique (the key article_url_unique) when it
// is not yet. An older database that holds two articles with one URL keeps
// its rows and the start fails with one message naming the URL. Runs its
// statements on a loop of its own (no server loop runs yet).
platform::Error Prepare(const interfaces::IEnv& env, platform::sql::DB& db);

}  // namespace quillmere::editor
