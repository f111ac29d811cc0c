// The uploads of the media folder: listed with their copies, found in
// article texts, and removed.

#include "internal/services/media/uploads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "internal/services/media/media.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::media {
namespace {

constexpr std::string_view kPrefix = "/media/";
// A sizes file is a few lines; anything larger is not one.
constexpr std::uintmax_t kMaxSizesFile = 64 * 1024;

std::filesystem::path SizesFile(const std::filesystem::path& dir, std::string_view name) {
  return dir / ("." + std::string(name) + ".sizes");
}

// The names of the images the sizes file of `name` names, its own aside.
std::vector<std::string> CopiesOf(const std::filesystem::path& dir, std::string_view name) {
  // Stays empty for an image without a sizes file, since file_size then sets ec, and for one whose
  // file is over the limit; callers treat both as an upload with no copies.
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path file = SizesFile(dir, name);
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxSizesFile) return out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The address is what follows the last space, so "480w /media/<name>" gives "/media/<name>"; a
    // line without a space is taken whole.
    std::size_t space = line.rfind(' ');
    std::string_view address =
        std::string_view(line).substr(space == std::string::npos ? 0 : space + 1);
    if (!address.starts_with(kPrefix)) continue;
    std::string_view copy = address.substr(kPrefix.size());
    // RemoveUpload deletes dir / copy for each name returned, so a name must pass IsMediaName
    // first. Dropping the image's own name and repeats keeps ListUploads from counting bytes
    // twice.
    if (copy != name && IsMediaName(copy) && std::find(out.begin(), out.end(), copy) == out.end()) {
      out.emplace_back(copy);
    }
  }
  return out;
}

platform::Error FolderError(const std::filesystem::path& dir, std::string_view what,
                            const std::error_code& ec) {
  return platform::Error("media: " + std::string(what) + " in the folder " + dir.string() + ": " +
                         ec.message());
}

}  // namespace

platform::Result<std::vector<Upload>> ListUploads(const std::filesystem::path& dir) {
  struct File {
    std::uintmax_t bytes = 0;
    std::int64_t time = 0;
  };
  // Filled before any sizes file is read, so that a copy is found whatever order the folder gives
  // its entries in.
  std::map<std::string, File, std::less<>> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Upload>{};
  if (ec) return platform::Fail(FolderError(dir, "listing the files", ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return platform::Fail(FolderError(dir, "listing the files", ec));
    const std::string name = it->path().filename().string();
    if (!IsMediaName(name)) continue;
    // An entry's own failures go to a separate code: a file that vanishes during the listing is
    // skipped, while ec still ends the whole listing.
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    File f;
    f.bytes = it->file_size(e);
    if (e) continue;
    struct stat st;
    // If stat fails the time stays 0, which sorts the upload after the newer ones instead of
    // dropping it.
    if (::stat(it->path().c_str(), &st) == 0) f.time = static_cast<std::int64_t>(st.st_mtime);
    files.emplace(name, f);
  }
  // A failed increment turns the iterator into the end one, so the loop stops before its own check
  // and the error is caught here.
  if (ec) return platform::Fail(FolderError(dir, "listing the files", ec));

  std::vector<Upload> out;
  std::set<std::string, std::less<>> claimed;
  for (const auto& [name, f] : files) {
    Upload u;
    u.name = name;
    u.time = f.time;
    u.bytes = f.bytes;
    for (std::string& copy : CopiesOf(dir, name)) {
      auto found = files.find(copy);
      // A copy the sizes file names but the folder lacks adds neither a name nor bytes.
      if (found == files.end()) continue;
      u.bytes += found->second.bytes;
      claimed.insert(copy);
      u.copies.push_back(std::move(copy));
    }
    out.push_back(std::move(u));
  }
  // Waits until every sizes file is read, because a copy's name can sort before its upload's and
  // is then already in out.
  std::erase_if(out, [&](const Upload& u) { return claimed.contains(u.name); });
  std::sort(out.begin(), out.end(), [](const Upload& a, const Upload& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  return out;
}

void AddMediaNames(std::string_view text, std::vector<std::string>& names) {
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos;
       at = text.find(kPrefix, at + 1)) {
    std::string_view rest = text.substr(at + kPrefix.size());
    // 64 hex digits, a dot and an extension of three or four letters.
    for (std::size_t len : {68u, 69u}) {
      if (rest.size() < len) continue;
      std::string_view name = rest.substr(0, len);
      if (IsMediaName(name)) {
        // Compared with what the caller passed in as well, so one list can gather names over
        // several texts.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        break;
      }
    }
  }
}

platform::Error RemoveUpload(const std::filesystem::path& dir, std::string_view name) {
  if (!IsMediaName(name)) return platform::http::NotFound();
  std::error_code ec;
  const std::filesystem::path image = dir / std::string(name);
  if (!std::filesystem::is_regular_file(image, ec)) return platform::http::NotFound();
  for (const std::string& copy : CopiesOf(dir, name)) {
    // Removing a file that is already gone sets no error, so a repeated removal gets past the
    // copies an earlier one deleted.
    std::filesystem::remove(dir / copy, ec);
    if (ec) return FolderError(dir, "removing " + copy, ec);
  }
  // Goes only after the copies, as it is the one record of their names.
  std::filesystem::remove(SizesFile(dir, name), ec);
  if (ec) return FolderError(dir, "removing the sizes of " + std::string(name), ec);
  std::filesystem::remove(image, ec);
  if (ec) return FolderError(dir, "removing " + std::string(name), ec);
  return platform::Error();
}

}  // namespace quillmere::media
