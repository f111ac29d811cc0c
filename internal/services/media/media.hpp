#pragma once

// The media library of the article editor: images the author uploads are
// stored in one folder under the hash of their bytes and served from it under
// /media/. The folder is given by whoever builds the store (the editor's
// settings); it must exist and be writable by the process.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::media {

// The largest upload Save takes, in bytes.
inline constexpr std::size_t kMaxUpload = 10 * 1024 * 1024;

// The texts of Save's refusals, both status errors with status 422.
inline constexpr std::string_view kNotAnImage =
    "Файл должен быть изображением PNG, JPEG, WebP или GIF";
inline constexpr std::string_view kTooLarge = "Файл больше 10 МиБ";

// The route the handler of MediaHandler answers; its one parameter is the
// file's name.
inline constexpr std::string_view kRoute = "/media/:name";

// The images of one folder.
//
// Promises:
//  - An image is known by its bytes alone: PNG, JPEG, WebP and GIF by their
//    signatures. A file name or a content type the client sent is never
//    asked; SVG (it can carry scripts), HTML and everything else are refused.
//  - A stored image is named "<lowercase hex SHA-256 of the bytes>.<png|jpg|
//    webp|gif>", so equal bytes give one file and one address, and a name
//    always holds the bytes it was made from.
//  - A file appears whole or not at all: the bytes go to a temporary file in
//    the same folder (named with a leading dot, which no address can name),
//    are flushed to the disk and then renamed into place. A file that already
//    has the name is left as it is. Stored files have mode 0644.
//
// Errors:
//  - Status 422 with kTooLarge: more than kMaxUpload bytes.
//  - Status 422 with kNotAnImage: no bytes at all, or bytes that are none of
//    the four types.
//  - A plain error (no status: an internal error) for a failure of the file
//    system; its text names the folder and the system's reason.
//
// Thread safety: a Store holds nothing but its folder; Save may run on any
// number of threads at once, in this process or in others over one folder.
// Save blocks on the disk (at most kMaxUpload bytes and two fsyncs).
class Store {
 public:
  explicit Store(std::filesystem::path dir);

  // Stores `bytes` and returns its address, "/media/" followed by the name.
  platform::Result<std::string> Save(std::string_view bytes) const;

  // Save without the bound on the size: for images this process encoded
  // itself (the copies of an upload, whose original may grow a little when
  // it is written again).
  platform::Result<std::string> Put(std::string_view bytes) const;

  // Writes `bytes` whole under `target`, a path in the folder, as Save
  // writes a file: through a temporary file, flushed, then renamed; an
  // existing file is replaced only when `replace`.
  platform::Error Place(const std::filesystem::path& target, std::string_view bytes,
                        bool replace) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The extension ("png", "jpg", "webp" or "gif") for bytes that begin like an
// image of one of the four types; empty for anything else.
std::string_view ImageExtension(std::string_view bytes);

// Whether `name` is one a Store can make: 64 lowercase hex digits, a dot and
// one of the four extensions, nothing else.
bool IsMediaName(std::string_view name);

// The request function that serves the images of `dir` for GET and HEAD,
// registered as `server.Get(kRoute, MediaHandler(dir))` (a GET route answers
// HEAD too).
//
// Promises:
//  - Only a name IsMediaName accepts is looked up, so nothing outside the
//    folder, no temporary file and no other file of the folder is ever sent.
//  - A file is sent with the content type of its extension, "Cache-Control:
//    public, max-age=31536000, immutable" (a name never changes its bytes),
//    "X-Content-Type-Options: nosniff" and "Last-Modified", and answers an
//    If-Modified-Since not earlier than its time with 304. The files are the
//    static file handler's: read whole, kept by each thread for 10 seconds
//    after their last use.
//
// Errors: any other name, and a name with no file, end in the not-found error
// (platform::http::NotFound()), which the error handler turns into the
// not-found page like any other missing page; the request is not passed on.
//
// Thread safety: the function is shared by every request on every thread.
platform::http::Handler MediaHandler(std::filesystem::path dir);

}  // namespace quillmere::media
