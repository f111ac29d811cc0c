#pragma once

// An upload as the pages use it: decoded once and stored as its stripped
// original, its WebP copies and its link preview picture, with the sizes
// file that Pictures reads. The work runs on a small pool of its own, never
// on a thread of the event loop.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/services/media/media.hpp"
#include "platform/core/result.hpp"

namespace quillmere::media {

// The threads that decode uploads, and how many uploads may wait for one.
inline constexpr int kImageWorkers = 2;
inline constexpr int kMaxWaitingUploads = 8;
// An upload that waited this long for a thread is refused unstarted.
inline constexpr int kMaxUploadWaitSeconds = 30;

// The refusal of an upload while every thread is busy and the queue is
// full (status 503); the author sends it again.
inline constexpr std::string_view kBusy =
    "Сервер сейчас обрабатывает другие изображения; попробуйте загрузить файл ещё раз через "
    "минуту";

class Library {
 public:
  explicit Library(std::filesystem::path dir);

  // Decodes and stores the upload `bytes` and returns the address of its
  // stored original, "/media/<hash of the stored bytes>.<ext>".
  //
  // Promises: the bytes decide the type as for Store::Save; ProcessImage
  // makes the images; each is stored by Store::Put under the hash of its
  // own bytes, and the sizes file is written last, so that an address
  // handed out always has every image and the sizes file behind it. Nothing
  // is stored for a refused upload.
  //
  // Errors: Store::Save's refusals (kTooLarge, kNotAnImage) and
  // ProcessImage's, all status 422; a failure of the disk or an encoder is
  // a plain error.
  //
  // Blocks for as long as the decoding takes (about a second for 24
  // megapixels); on the event loop use SaveOffLoop.
  platform::Result<std::string> Save(std::string_view bytes) const;

  // Save on the pool of kImageWorkers threads, the caller resumed on its own
  // executor. With kImageWorkers uploads running and kMaxWaitingUploads
  // waiting, or after kMaxUploadWaitSeconds in the queue, the upload is
  // refused at once with kBusy (status 503). `bytes` must live until the
  // call completes.
  boost::asio::awaitable<platform::Result<std::string>> SaveOffLoop(std::string_view bytes) const;

  const Store& store() const { return store_; }
  const std::filesystem::path& dir() const { return store_.dir(); }

 private:
  Store store_;
};

// The names of the images made from the uploads of `dir` (their copies and
// link previews), as their sizes files name them: not uploads of their own.
std::set<std::string> MadeImages(const std::filesystem::path& dir);

// Removes the upload `name` (a name IsMediaName accepts) from `dir` with
// what was made from it and its sizes file; a copy that another upload's
// sizes file also names stays. A file already gone is no error.
std::error_code RemoveUpload(const std::filesystem::path& dir, std::string_view name);

}  // namespace quillmere::media
