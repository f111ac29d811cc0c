/*
 * Turns an upload into a set of stored images and ties the set together with one sizes file named
 * after the stored original. Save checks the bytes, has every image made in memory, stores each
 * one and then records their addresses and sizes. SaveOffLoop runs the same work on a process-wide
 * pool, with a shared counter limiting how many uploads are in it. MadeImages and RemoveUpload
 * read the sizes files back to tell copies and previews from uploads and to find what goes with a
 * removed one.
 */
#include "internal/services/media/library.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/services/media/image.hpp"
#include "internal/services/media/picture.hpp"

namespace quillmere::media {

namespace {

constexpr int kStatusUnprocessable = 422;
constexpr int kStatusUnavailable = 503;

platform::Error Busy() { return platform::Error::Status(kStatusUnavailable, std::string(kBusy)); }

// The pool every library shares: the process decodes at most kImageWorkers
// images at once, whatever the number of folders.
boost::asio::thread_pool& Workers() {
  static boost::asio::thread_pool pool(kImageWorkers);
  return pool;
}

// Decoding yields to the pages: the pool's threads (and the library's own,
// which they start and which inherit it) run at a lower priority.
constexpr int kWorkerNice = 10;

void LowerPriority() {
  // Linux keeps the nice value per thread, so each pool thread sets its own, once.
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}

// Uploads running or waiting for a thread of the pool.
std::atomic<int> queued{0};

}  // namespace

Library::Library(std::filesystem::path dir) : store_(std::move(dir)) {}

platform::Result<std::string> Library::Save(std::string_view bytes) const {
  if (bytes.size() > kMaxUpload) {
    return platform::Fail(platform::Error::Status(kStatusUnprocessable, std::string(kTooLarge)));
  }
  std::string_view ext = ImageExtension(bytes);
  if (ext.empty()) {
    return platform::Fail(platform::Error::Status(kStatusUnprocessable, std::string(kNotAnImage)));
  }
  // Every image exists in memory before the first Put, so a refusal here leaves the folder
  // untouched.
  auto made = ProcessImage(bytes, ext);
  if (!made) return platform::Fail(made.error());

  Sizes sizes;
  // Stores one image and fills its entry in `sizes`; an empty Error, false in a condition, means
  // success.
  auto stored = [&](const Encoded& e, Sized& into) -> platform::Error {
    auto address = store_.Put(e.bytes);
    if (!address) return address.error();
    into = {std::move(*address), e.width, e.height};
    return platform::Error();
  };
  if (platform::Error err = stored(made->original, sizes.original)) return platform::Fail(err);
  for (const Encoded& copy : made->webp) {
    if (platform::Error err = stored(copy, sizes.webp.emplace_back())) return platform::Fail(err);
  }
  if (platform::Error err = stored(made->preview, sizes.preview)) return platform::Fail(err);

  // Cutting the 7 characters of "/media/" leaves "<hash>.jpg", whose sizes file is
  // ".<hash>.jpg.sizes". That name follows the original's bytes, not the file's own text, so an
  // existing one is replaced, where Put keeps a file it finds.
  const std::string name = sizes.original.address.substr(std::string_view("/media/").size());
  if (platform::Error err =
          store_.Place(SizesPath(store_.dir(), name), FormatSizes(sizes), /*replace=*/true)) {
    return platform::Fail(err);
  }
  return sizes.original.address;
}

boost::asio::awaitable<platform::Result<std::string>> Library::SaveOffLoop(
    std::string_view bytes) const {
  // Counting before testing keeps two callers from both taking the last place. With 2 workers and
  // 8 waiting, the eleventh upload sees 10 and is refused.
  if (queued.fetch_add(1) >= kImageWorkers + kMaxWaitingUploads) {
    queued.fetch_sub(1);
    co_return platform::Fail(Busy());
  }
  const auto enqueued = std::chrono::steady_clock::now();
  const Library* self = this;
  // The pool thread borrows `self` and `bytes`, so this Library must outlive the call too.
  co_return co_await boost::asio::co_spawn(
      Workers(),
      [self, bytes, enqueued]() -> boost::asio::awaitable<platform::Result<std::string>> {
        // Gives the place back on every way out, an exception from Save included.
        struct Leave {
          ~Leave() { queued.fetch_sub(1); }
        } leave;
        LowerPriority();
        // The wait is checked when a thread takes the upload up, so a late one costs no decoding.
        if (std::chrono::steady_clock::now() - enqueued >
            std::chrono::seconds(kMaxUploadWaitSeconds)) {
          co_return platform::Fail(Busy());
        }
        co_return self->Save(bytes);
      },
      boost::asio::use_awaitable);
}

namespace {

// The sizes files of `dir`, by the name of their upload.
std::vector<std::pair<std::string, Sizes>> AllSizes(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, Sizes>> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    constexpr std::string_view kEnd = ".sizes";
    // At least one character must stand between the dot and the ending: ".x.sizes" has 8 and
    // yields "x".
    if (file.size() <= 1 + kEnd.size() || file[0] != '.' || !file.ends_with(kEnd)) continue;
    const std::string name = file.substr(1, file.size() - 1 - kEnd.size());
    if (!IsMediaName(name)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // At most 4096 bytes are read, and a text ParseSizes rejects is left out of the list.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (auto sizes = ParseSizes(text)) all.emplace_back(name, std::move(*sizes));
  }
  return all;
}

std::string NameOf(const Sized& s) { return s.address.substr(std::string_view("/media/").size()); }

}  // namespace

std::set<std::string> MadeImages(const std::filesystem::path& dir) {
  std::set<std::string> made;
  for (const auto& [name, sizes] : AllSizes(dir)) {
    for (const Sized& s : sizes.webp) made.insert(NameOf(s));
    made.insert(NameOf(sizes.preview));
  }
  return made;
}

std::error_code RemoveUpload(const std::filesystem::path& dir, std::string_view name) {
  std::set<std::string> mine, others;
  for (const auto& [upload, sizes] : AllSizes(dir)) {
    std::set<std::string>& into = upload == name ? mine : others;
    for (const Sized& s : sizes.webp) into.insert(NameOf(s));
    into.insert(NameOf(sizes.preview));
  }
  std::error_code ec;
  std::filesystem::remove(dir / std::string(name), ec);
  if (ec) return ec;
  for (const std::string& made : mine) {
    // Equal bytes share one file, so a copy another upload names must stay.
    if (others.contains(made) || made == name) continue;
    std::filesystem::remove(dir / made, ec);
    if (ec) return ec;
  }
  // Last, because this file names the rest: after a failure above, a second call can still find
  // what remains.
  std::filesystem::remove(SizesPath(dir, name), ec);
  return ec;
}

}  // namespace quillmere::media
