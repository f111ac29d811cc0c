#pragma once

// The one decoder every upload goes through (libvips): an image is known by
// its bytes, its size is checked from its header before a pixel is decoded,
// it is decoded once, turned upright by its EXIF orientation, converted to
// sRGB and written again without any metadata, together with the smaller
// copies the pages offer and the picture of its link preview.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace quillmere::media {

// The most pixels an upload may have, all frames of an animation counted.
inline constexpr long long kMaxPixels = 50'000'000;
// The most frames an animated image may have.
inline constexpr int kMaxFrames = 1000;
// The most bytes of EXIF a JPEG may carry (one APP1 segment's worth), and of
// all its metadata segments together.
inline constexpr std::size_t kMaxExifBytes = 64 * 1024;
inline constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;

// The widths of the WebP copies; a copy is never wider than the original, so
// a narrower original gets one at its own width instead of the wider ones.
inline constexpr int kCopyWidths[] = {480, 960, 1600};
// The link preview's picture: a JPEG of exactly this size, the image scaled
// to cover it and cut to it around its centre.
inline constexpr int kPreviewWidth = 1200;
inline constexpr int kPreviewHeight = 630;
// The longest side a WebP image can have.
inline constexpr int kWebpMaxSide = 16383;

// The texts of the refusals, status errors with status 422.
inline constexpr std::string_view kTooManyPixels =
    "Изображение слишком большое: больше 50 мегапикселей";
inline constexpr std::string_view kTooManyFrames = "В анимации больше 1000 кадров";
inline constexpr std::string_view kMetadataTooLarge =
    "Метаданные изображения (EXIF) слишком велики";
inline constexpr std::string_view kBroken = "Изображение повреждено или обрезано";

// One encoded image.
struct Encoded {
  std::string bytes;
  std::string ext;  // "png", "jpg", "webp" or "gif"
  int width = 0;
  int height = 0;  // of one frame
};

// What one upload becomes.
struct Processed {
  Encoded original;           // full size, in the upload's own format
  std::vector<Encoded> webp;  // the copies, narrowest first
  Encoded preview;            // kPreviewWidth x kPreviewHeight, JPEG
  bool animated = false;
};

// Decodes `bytes`, an image of type `ext` (ImageExtension's answer), and
// makes the stored images from it.
//
// Promises:
//  - Only the decoder of `ext` reads the bytes; no other loader of the
//    library is ever asked, whatever the bytes look like.
//  - The size comes from the header: more than kMaxPixels (width x height x
//    frames) or more than kMaxFrames is refused before anything is decoded.
//  - The result is upright (EXIF orientation applied), in sRGB (a colour
//    profile is applied, then dropped), 8 bits a channel, and carries no
//    EXIF, XMP, IPTC, ICC or comment data. An animated GIF or WebP keeps its
//    frames and their timing in the original and the copies; its preview is
//    its first frame.
//
// Errors (status 422): kTooManyPixels, kTooManyFrames, kMetadataTooLarge
// (JPEG only), kBroken (the decoder failed or the bytes end early). A
// failure of an encoder is a plain error.
//
// Thread safety: any number of calls at once; each uses the library's
// threads as well (see ImageThreads).
platform::Result<Processed> ProcessImage(std::string_view bytes, std::string_view ext);

// The threads one ProcessImage call may use inside the library.
inline constexpr int kImageThreads = 2;

}  // namespace quillmere::media
