// The editor's media library: uploads checked, stored under the hash of
// their bytes, and served under /media/.

#include "internal/services/media/media.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http/middleware.hpp"

namespace quillmere::media {

namespace {

using namespace std::string_view_literals;

constexpr int kStatusUnprocessable = 422;

// The lowercase hex SHA-256 of `bytes`; empty if OpenSSL fails.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  // SHA-256 fills 32 bytes, which give the 64 digits IsMediaName expects. The high half goes
  // first: 0x6b becomes "6" and then "b".
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// Takes the error number as a value, so that callers can save errno before a cleanup call changes
// it.
platform::Error SystemError(const std::filesystem::path& dir, std::string_view what, int err) {
  std::string text = "media: ";
  text.append(what);
  text.append(" in the folder ");
  text.append(dir.string());
  text.append(": ");
  text.append(std::strerror(err));
  return platform::Error(std::move(text));
}

bool WriteAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop goes on with the rest. A signal's
  // interruption is retried; on another failure errno is left for the caller to read.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the folder itself, so that a rename into it survives a crash.
int SyncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which could overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

boost::asio::awaitable<platform::Error> Serve(const platform::http::Handler* files,
                                              platform::http::Ctx& ctx) {
  // Checked before the file server sees the path: only names a Store makes.
  if (!IsMediaName(ctx.Param("name"))) co_return platform::http::NotFound();
  co_return co_await (*files)(ctx);
}

}  // namespace

// A WebP needs 16 bytes here: 0 to 3 hold RIFF, 4 to 7 the size, 8 to 14 "WEBPVP8" and 15 the
// letter that tells the chunk kinds apart. The length is tested first because substr and b[15]
// rely on it.
std::string_view ImageExtension(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (b.starts_with("\xFF\xD8\xFF"sv)) return "jpg";
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return "gif";
  // RIFF, the chunk's size, WEBP, then a VP8, VP8L or VP8X chunk.
  if (b.size() >= 16 && b.starts_with("RIFF"sv) && b.substr(8, 7) == "WEBPVP8"sv &&
      (b[15] == ' ' || b[15] == 'L' || b[15] == 'X'))
    return "webp";
  return {};
}

bool IsMediaName(std::string_view name) {
  constexpr std::size_t kHexDigits = 64;
  // The length test comes first, so name[64] exists and at least one character follows the dot.
  if (name.size() <= kHexDigits + 1 || name[kHexDigits] != '.') return false;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    if (!IsLowerHex(name[i])) return false;
  }
  std::string_view ext = name.substr(kHexDigits + 1);
  return ext == "png" || ext == "jpg" || ext == "webp" || ext == "gif";
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

platform::Result<std::string> Store::Save(std::string_view bytes) const {
  if (bytes.size() > kMaxUpload)
    return platform::Fail(platform::Error::Status(kStatusUnprocessable, std::string(kTooLarge)));
  return Put(bytes);
}

platform::Result<std::string> Store::Put(std::string_view bytes) const {
  std::string_view ext = ImageExtension(bytes);
  if (ext.empty())
    return platform::Fail(platform::Error::Status(kStatusUnprocessable, std::string(kNotAnImage)));
  std::string hash = Sha256Hex(bytes);
  if (hash.empty()) return platform::Fail(platform::Error("media: SHA-256 failed"));

  std::string name = hash + "." + std::string(ext);
  std::string address = "/media/" + name;
  const std::filesystem::path target = dir_ / name;
  // The name is the content's hash: a file that has it holds these bytes.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return address;
  if (platform::Error err = Place(target, bytes, false)) return platform::Fail(err);
  return address;
}

platform::Error Store::Place(const std::filesystem::path& target, std::string_view bytes,
                             bool replace) const {
  std::string temp = (dir_ / ".upload-XXXXXX").string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError(dir_, "cannot create a file", errno);
  int err = 0;
  const char* what = nullptr;
  if (::fchmod(fd, 0644) != 0) {
    err = errno, what = "cannot set a file's mode";
  } else if (!WriteAll(fd, bytes)) {
    err = errno, what = "cannot write a file";
  } else if (::fsync(fd) != 0) {
    err = errno, what = "cannot flush a file";
  }
  if (::close(fd) != 0 && !what) err = errno, what = "cannot write a file";
  bool placed = false;
  if (!what) {
    int renamed = 0;
    if (replace) {
      renamed = ::rename(temp.c_str(), target.c_str());
    } else {
      // Never over an existing file; a file system without RENAME_NOREPLACE
      // gets a plain rename, which replaces equal bytes with equal bytes.
      renamed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (renamed != 0 && errno == EINVAL) renamed = ::rename(temp.c_str(), target.c_str());
    }
    placed = renamed == 0;
    if (renamed != 0 && errno != EEXIST) err = errno, what = "cannot rename a file";
  }
  if (!placed) ::unlink(temp.c_str());
  if (what) return SystemError(dir_, what, err);
  if (int sync = SyncFolder(dir_); sync != 0) return SystemError(dir_, "cannot flush", sync);
  return platform::Error();
}

platform::http::Handler MediaHandler(std::filesystem::path dir) {
  platform::http::StaticOptions options;
  options.prefix = "/media";
  options.index.clear();
  options.missing_is_not_found = true;
  // 31536000 seconds are 365 days.
  options.headers = {{"Cache-Control", "public, max-age=31536000, immutable"},
                     {"X-Content-Type-Options", "nosniff"}};
  auto files = std::make_shared<const platform::http::Handler>(
      platform::http::Static(dir.string(), std::move(options)));
  // The handler owns the file server; the coroutine borrows it for one request.
  return [files](platform::http::Ctx& ctx) { return Serve(files.get(), ctx); };
}

}  // namespace quillmere::media
