#include "internal/services/media/image.hpp"

#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::media {

namespace {

using platform::Error;
using platform::Fail;
using namespace std::string_view_literals;

constexpr int kStatusUnprocessable = 422;
constexpr int kJpegQuality = 85;
constexpr int kWebpQuality = 80;
constexpr long long kSmallJpegPixels = 4'000'000;

Error Refused(std::string_view text) {
  return Error::Status(kStatusUnprocessable, std::string(text));
}

// The library's warnings go nowhere: the server logs nothing of its own.
void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The library is set up once per process: its own threads per operation
// bounded, no cache of operations (every upload is new), and the loaders it
// counts as unsafe for untrusted input switched off (only the four used here
// are ever called, by name, but nothing else may be reached by accident).
bool StartLibrary() {
  static bool started = [] {
    if (VIPS_INIT("quillmere") != 0) return false;
    vips_concurrency_set(kImageThreads);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_block_untrusted_set(TRUE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                      Quiet, nullptr);
    return true;
  }();
  return started;
}

// One reference to an image of the library.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      Reset();
      image_ = std::exchange(other.image_, nullptr);
    }
    return *this;
  }
  ~Image() { Reset(); }

  void Reset() {
    if (image_) g_object_unref(image_);
    image_ = nullptr;
  }
  VipsImage* get() const { return image_; }
  VipsImage** out() {
    Reset();
    return &image_;
  }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  VipsImage* image_ = nullptr;
};

// The library's last error text, taken (the buffer is the process's).
std::string TakeLibraryError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error EncodeError(std::string_view what) {
  std::string text = "media: cannot encode ";
  text.append(what);
  text.append(": ");
  text.append(TakeLibraryError());
  return Error(std::move(text));
}

// The sizes of a JPEG's metadata segments (APPn and COM) before its image
// data, EXIF on its own. A segment that runs past the end stops the count:
// the decoder reports the damage.
struct JpegMetadata {
  std::size_t exif = 0;
  std::size_t total = 0;
};

JpegMetadata ScanJpegMetadata(std::string_view b) {
  JpegMetadata m;
  std::size_t pos = 2;  // after FF D8
  while (pos + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[pos]) != 0xFF) break;
    unsigned char marker = static_cast<unsigned char>(b[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data, or the end
    std::size_t length =
        (static_cast<unsigned char>(b[pos + 2]) << 8) | static_cast<unsigned char>(b[pos + 3]);
    if (length < 2 || pos + 2 + length > b.size()) break;
    if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
      m.total += length;
      if (marker == 0xE1 && b.substr(pos + 4, 6) == "Exif\0\0"sv) m.exif += length;
    }
    pos += 2 + length;
  }
  return m;
}

// Whether a PNG's chunks are what they say: each length within the file,
// each checksum right, up to IEND. Decoders recover from some of these
// faults and not from others; an upload with any of them is refused.
bool PngChunksHold(std::string_view b) {
  std::size_t pos = 8;  // after the signature
  while (pos + 12 <= b.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
    const std::size_t length =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (length > b.size() - pos - 12) return false;
    const unsigned char* typed = p + 4;
    const uLong crc = crc32(0L, typed, static_cast<uInt>(length + 4));
    const unsigned char* stored = typed + 4 + length;
    const uLong want =
        (uLong{stored[0]} << 24) | (uLong{stored[1]} << 16) | (uLong{stored[2]} << 8) | stored[3];
    if (crc != want) return false;
    if (b.substr(pos + 4, 4) == "IEND"sv) return true;
    pos += 12 + length;
  }
  return false;
}

// The decoder of `ext` over `bytes`: reads the header only; the pixels come
// when asked for. Every frame of an animation is taken.
Error Load(std::string_view bytes, std::string_view ext, Image& out) {
  void* data = const_cast<char*>(bytes.data());
  const std::size_t size = bytes.size();
  int failed = -1;
  if (ext == "jpg") {
    failed = vips_jpegload_buffer(data, size, out.out(), "access", VIPS_ACCESS_SEQUENTIAL,
                                  "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  } else if (ext == "png") {
    failed = vips_pngload_buffer(data, size, out.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                 VIPS_FAIL_ON_ERROR, nullptr);
  } else if (ext == "webp") {
    failed = vips_webpload_buffer(data, size, out.out(), "access", VIPS_ACCESS_SEQUENTIAL,
                                  "fail_on", VIPS_FAIL_ON_ERROR, "n", -1, nullptr);
  } else if (ext == "gif") {
    failed = vips_gifload_buffer(data, size, out.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                 VIPS_FAIL_ON_ERROR, "n", -1, nullptr);
  }
  if (failed != 0) {
    vips_error_clear();
    return Refused(kBroken);
  }
  return Error();
}

// The pixels, decoded into memory once, then upright, sRGB and 8 bits a
// channel. Only the decoded pixels are held: the steps after them are
// computed again for each image written from them (turning and converting
// cost little beside encoding), so an upload holds one copy of its pixels.
Error Decode(Image loaded, bool animated, Image& out) {
  Image pixels(vips_image_copy_memory(loaded.get()));
  loaded.Reset();
  if (!pixels) {
    vips_error_clear();
    return Refused(kBroken);
  }
  Image step;
  if (!animated) {
    if (vips_autorot(pixels.get(), step.out(), nullptr) != 0) return Refused(kBroken);
    pixels = std::move(step);
  }
  if (vips_image_get_typeof(pixels.get(), VIPS_META_ICC_NAME)) {
    if (vips_icc_transform(pixels.get(), step.out(), "srgb", "embedded", TRUE, "intent",
                           VIPS_INTENT_PERCEPTUAL, "depth", 8, nullptr) == 0) {
      pixels = std::move(step);
    } else {
      vips_error_clear();  // a broken profile: the pixels are taken as sRGB
    }
  }
  if (vips_image_guess_interpretation(pixels.get()) != VIPS_INTERPRETATION_sRGB) {
    if (vips_colourspace(pixels.get(), step.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return Refused(kBroken);
    }
    pixels = std::move(step);
  }
  if (vips_image_get_format(pixels.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(pixels.get(), step.out(), nullptr) != 0) return Refused(kBroken);
    pixels = std::move(step);
  }
  out = std::move(pixels);
  return Error();
}

// Takes a buffer the library allocated.
std::string TakeBuffer(void* buf, std::size_t size) {
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  return bytes;
}

std::uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | (std::uint32_t{u[1]} << 8) | (std::uint32_t{u[2]} << 16) |
         (std::uint32_t{u[3]} << 24);
}

void PutLe32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A WebP the encoder wrote, without its EXIF, XMP and ICCP chunks (the
// library writes a small EXIF block of its own even when told to write no
// metadata) and with the extended header's flags for them cleared. Nothing
// for bytes that are not a RIFF container of whole chunks.
std::optional<std::string> WebpWithoutMetadata(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF"sv || b.substr(8, 4) != "WEBP"sv) return {};
  std::string out(b.substr(0, 12));
  std::size_t pos = 12;
  while (pos < b.size()) {
    if (b.size() - pos < 8) return {};
    const std::string_view tag = b.substr(pos, 4);
    const std::size_t size = Le32(b.data() + pos + 4);
    const std::size_t whole = 8 + size + (size & 1);
    if (size > b.size() - pos - 8 || whole > b.size() - pos) return {};
    if (tag != "EXIF"sv && tag != "XMP "sv && tag != "ICCP"sv) {
      const std::size_t at = out.size();
      out.append(b.substr(pos, whole));
      if (tag == "VP8X"sv && size >= 1) {
        // The flags: ICC 0x20, EXIF 0x08, XMP 0x04.
        out[at + 8] = static_cast<char>(static_cast<unsigned char>(out[at + 8]) & ~0x2Cu);
      }
    }
    pos += whole;
  }
  PutLe32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// `image` with no metadata but what an animation needs (its frame height,
// the frames' delays, the loop count): EXIF, XMP, IPTC, colour profiles and
// comments are dropped here, and the encoders are told to write none.
Error Bare(VipsImage* image, Image& out) {
  if (vips_copy(image, out.out(), nullptr) != 0) return EncodeError("a bare copy");
  static constexpr std::string_view kKept[] = {"page-height", "delay", "loop", "gif-delay",
                                               "gif-loop"};
  gchar** fields = vips_image_get_fields(out.get());
  for (gchar** f = fields; f && *f; ++f) {
    std::string_view name = *f;
    if (std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) continue;
    vips_image_remove(out.get(), *f);  // a field of the header itself stays
  }
  g_strfreev(fields);
  return Error();
}

platform::Result<std::string> Save(VipsImage* input, std::string_view ext) {
  Image bare;
  if (Error err = Bare(input, bare)) return Fail(err);
  VipsImage* image = bare.get();
  void* buf = nullptr;
  std::size_t size = 0;
  int failed = -1;
  if (ext == "jpg") {
    // Optimised and progressive coding keep every coefficient of the image
    // in memory (2 bytes a sample): for a small image it saves bytes, for a
    // large one it would cost as much memory again as its pixels.
    const bool small =
        static_cast<long long>(vips_image_get_width(image)) * vips_image_get_height(image) <=
        kSmallJpegPixels;
    failed = vips_jpegsave_buffer(image, &buf, &size, "Q", kJpegQuality, "strip", TRUE,
                                  "optimize_coding", small, "interlace", small, nullptr);
  } else if (ext == "png") {
    failed = vips_pngsave_buffer(image, &buf, &size, "strip", TRUE, nullptr);
  } else if (ext == "webp") {
    failed = vips_webpsave_buffer(image, &buf, &size, "Q", kWebpQuality, "strip", TRUE, nullptr);
  } else if (ext == "gif") {
    failed = vips_gifsave_buffer(image, &buf, &size, "strip", TRUE, nullptr);
  }
  if (failed != 0) return Fail(EncodeError(ext));
  std::string bytes = TakeBuffer(buf, size);
  if (ext == "webp") {
    auto bare_webp = WebpWithoutMetadata(bytes);
    if (!bare_webp) return Fail(Error("media: the WebP encoder wrote no RIFF container"));
    return std::move(*bare_webp);
  }
  return bytes;
}

// `image` without its alpha channel, laid on white (JPEG has none).
Error Flatten(VipsImage* image, Image& out) {
  if (!vips_image_hasalpha(image)) {
    out = Image(image);
    g_object_ref(image);
    return Error();
  }
  VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
  int failed = vips_flatten(image, out.out(), "background", white, nullptr);
  vips_area_unref(VIPS_AREA(white));
  return failed == 0 ? Error() : EncodeError("a flattened copy");
}

}  // namespace

platform::Result<Processed> ProcessImage(std::string_view bytes, std::string_view ext) {
  if (!StartLibrary()) return Fail(Error("media: the image library did not start"));
  if (ext == "jpg") {
    JpegMetadata m = ScanJpegMetadata(bytes);
    if (m.exif > kMaxExifBytes || m.total > kMaxMetadataBytes) {
      return Fail(Refused(kMetadataTooLarge));
    }
  }
  if (ext == "png" && !PngChunksHold(bytes)) return Fail(Refused(kBroken));

  Image loaded;
  if (Error err = Load(bytes, ext, loaded)) return Fail(err);
  // Checked from the header, before a pixel is decoded.
  const int frames = std::max(1, vips_image_get_n_pages(loaded.get()));
  if (frames > kMaxFrames) return Fail(Refused(kTooManyFrames));
  const int width = vips_image_get_width(loaded.get());
  const int total_height = vips_image_get_height(loaded.get());
  if (static_cast<long long>(width) * total_height > kMaxPixels) {
    return Fail(Refused(kTooManyPixels));
  }
  const bool animated = frames > 1;
  const int frame_height = animated ? vips_image_get_page_height(loaded.get()) : total_height;

  Image pixels;
  if (Error err = Decode(std::move(loaded), animated, pixels)) return Fail(err);

  Processed out;
  out.animated = animated;
  VipsImage* full = pixels.get();
  const int upright_width = vips_image_get_width(full);
  const int upright_height = animated ? frame_height : vips_image_get_height(full);

  // The original in its own format. A JPEG has no alpha to keep.
  Image flat;
  if (Error err = Flatten(full, flat)) return Fail(err);
  auto original = Save(ext == "jpg" ? flat.get() : full, ext);
  if (!original) return Fail(original.error());
  out.original = {std::move(*original), std::string(ext), upright_width, upright_height};

  // The WebP copies, never wider than the original, nor taller than WebP
  // can be (a long strip gets fewer copies, or none: the page then shows
  // the original).
  for (int target : kCopyWidths) {
    const int w = std::min(target, upright_width);
    if (!out.webp.empty() && out.webp.back().width >= w) break;
    if (static_cast<long long>(upright_height) * w / upright_width > kWebpMaxSide) break;
    Image copy;
    if (w == upright_width) {
      copy = Image(full);
      g_object_ref(full);
    } else if (vips_thumbnail_image(full, copy.out(), w, "height", VIPS_MAX_COORD, "size",
                                    VIPS_SIZE_DOWN, nullptr) != 0) {
      return Fail(EncodeError("a smaller copy"));
    }
    const int copy_height =
        animated ? vips_image_get_page_height(copy.get()) : vips_image_get_height(copy.get());
    auto webp = Save(copy.get(), "webp");
    if (!webp) return Fail(webp.error());
    out.webp.push_back({std::move(*webp), "webp", vips_image_get_width(copy.get()), copy_height});
  }

  // The link preview: the first frame on white, covering 1200 x 630.
  Image first;
  if (animated) {
    if (vips_extract_area(flat.get(), first.out(), 0, 0, upright_width, frame_height, nullptr) !=
        0) {
      return Fail(EncodeError("the first frame"));
    }
  } else {
    first = Image(flat.get());
    g_object_ref(flat.get());
  }
  // Its centre in the preview's proportions is cut out before it is
  // scaled: scaled whole to cover 1200 x 630, a strip a pixel high would
  // grow to thousands of times its width first.
  const long long first_width = vips_image_get_width(first.get());
  const long long first_height = vips_image_get_height(first.get());
  long long area_width = first_width, area_height = first_height;
  if (area_width * kPreviewHeight > area_height * kPreviewWidth) {
    area_width = std::max(1LL, area_height * kPreviewWidth / kPreviewHeight);
  } else {
    area_height = std::max(1LL, area_width * kPreviewHeight / kPreviewWidth);
  }
  Image area;
  if (vips_extract_area(first.get(), area.out(), static_cast<int>((first_width - area_width) / 2),
                        static_cast<int>((first_height - area_height) / 2),
                        static_cast<int>(area_width), static_cast<int>(area_height),
                        nullptr) != 0) {
    return Fail(EncodeError("the link preview's area"));
  }
  Image preview;
  if (vips_thumbnail_image(area.get(), preview.out(), kPreviewWidth, "height", kPreviewHeight,
                           "crop", VIPS_INTERESTING_CENTRE, "size", VIPS_SIZE_BOTH, nullptr) != 0) {
    return Fail(EncodeError("the link preview"));
  }
  auto jpeg = Save(preview.get(), "jpg");
  if (!jpeg) return Fail(jpeg.error());
  out.preview = {std::move(*jpeg), "jpg", vips_image_get_width(preview.get()),
                 vips_image_get_height(preview.get())};
  return out;
}

}  // namespace quillmere::media
