#pragma once

// The uploads of the media folder as the administration lists them: each
// stored image with what was stored beside it, which articles name it, and
// the removal of one that none names.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace quillmere::media {

// One upload: an image of the folder and the images stored for it (the
// copies its sizes file ".<name>.sizes" names, one address at the end of
// each line), which belong to it and are not uploads of their own.
struct Upload {
  std::string name;                 // IsMediaName
  std::vector<std::string> copies;  // names, without the upload's own
  std::uintmax_t bytes = 0;         // the upload and its copies
  std::int64_t time = 0;            // seconds since the epoch of its file
};

// The uploads of `dir`, newest first (then by name). Only names IsMediaName
// accepts are looked at; a name one upload's sizes file claims is that
// upload's copy. A folder that does not exist holds none.
// Errors: a failure to read the folder, naming it.
platform::Result<std::vector<Upload>> ListUploads(const std::filesystem::path& dir);

// The names of the stored images that `text` refers to as "/media/<name>"
// (an address, a srcset, Markdown), each once, in no particular order.
void AddMediaNames(std::string_view text, std::vector<std::string>& names);

// Removes the upload `name` from `dir`: its copies, then its sizes file,
// then the image itself, so that a removal cut short leaves an upload that
// can be removed again.
// Errors: a name IsMediaName refuses or with no file: the not-found error;
// a failure of the file system, naming the folder.
platform::Error RemoveUpload(const std::filesystem::path& dir, std::string_view name);

}  // namespace quillmere::media
