// The decoder of uploads and the library that stores what it makes, over
// images made here with the same image library and bytes written by hand.

#include "internal/services/media/image.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/services/media/library.hpp"
#include "internal/services/media/picture.hpp"
#include "internal/services/media/testing/folder.hpp"

namespace quillmere::media {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::Folder;
using testing::ReadFile;

struct Rgb {
  unsigned char r, g, b;
};

// An 8-bit RGB image of `w` x `h` whose pixels `colour` gives.
VipsImage* MakeImage(int w, int h, const std::function<Rgb(int, int)>& colour) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = colour(x, y);
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      px[i] = c.r, px[i + 1] = c.g, px[i + 2] = c.b;
    }
  }
  VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  if (!im) throw std::runtime_error("vips_image_new_from_memory_copy");
  im->Type = VIPS_INTERPRETATION_sRGB;
  return im;
}

Rgb Gradient(int x, int y) {
  return {static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 3), 128};
}

// `im` written in format `ext` with whatever metadata it carries.
std::string Encode(VipsImage* im, std::string_view ext) {
  void* buf = nullptr;
  std::size_t size = 0;
  int failed = -1;
  if (ext == "jpg") failed = vips_jpegsave_buffer(im, &buf, &size, "Q", 90, nullptr);
  if (ext == "png") failed = vips_pngsave_buffer(im, &buf, &size, nullptr);
  if (ext == "webp") failed = vips_webpsave_buffer(im, &buf, &size, nullptr);
  if (ext == "gif") failed = vips_gifsave_buffer(im, &buf, &size, nullptr);
  if (failed) throw std::runtime_error("encode " + std::string(ext) + ": " + vips_error_buffer());
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

std::string Photo(int w, int h, std::string_view ext) {
  VipsImage* im = MakeImage(w, h, Gradient);
  std::string bytes = Encode(im, ext);
  g_object_unref(im);
  return bytes;
}

// The metadata fields a stored image must never carry.
constexpr const char* kMetadata[] = {"exif-data",        "xmp-data",    "iptc-data",
                                     "icc-profile-data", "orientation", "gif-comment"};

struct Decoded {
  int width = 0, height = 0, pages = 1;
  std::vector<std::string> metadata;  // the fields of kMetadata found
};

Decoded Inspect(const std::string& bytes) {
  std::string_view ext = ImageExtension(bytes);
  const char* options = ext == "gif" || ext == "webp" ? "n=-1" : "";
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), options, nullptr);
  if (!im) throw std::runtime_error(std::string("inspect: ") + vips_error_buffer());
  Decoded d;
  d.pages = vips_image_get_n_pages(im);
  d.width = vips_image_get_width(im);
  d.height = d.pages > 1 ? vips_image_get_page_height(im) : vips_image_get_height(im);
  for (const char* field : kMetadata) {
    if (vips_image_get_typeof(im, field)) d.metadata.push_back(field);
  }
  g_object_unref(im);
  return d;
}

TEST(ProcessImage, MakesTheCopiesNeverWiderThanTheOriginal) {
  struct Case {
    int width, height;
    const char* ext;
    std::vector<int> copies;  // the widths of the WebP copies
  } cases[] = {
      {2000, 1000, "jpg", {480, 960, 1600}},
      {1600, 900, "png", {480, 960, 1600}},
      {1200, 800, "webp", {480, 960, 1200}},
      {960, 540, "jpg", {480, 960}},
      {300, 200, "gif", {300}},
      {481, 100, "png", {480, 481}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "." + c.ext);
    auto made = ProcessImage(Photo(c.width, c.height, c.ext), c.ext);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->original.ext, c.ext);
    EXPECT_EQ(made->original.width, c.width);
    EXPECT_EQ(made->original.height, c.height);
    EXPECT_EQ(ImageExtension(made->original.bytes), c.ext);
    Decoded original = Inspect(made->original.bytes);
    EXPECT_EQ(original.width, c.width);
    EXPECT_EQ(original.height, c.height);
    std::vector<int> widths;
    for (const Encoded& copy : made->webp) {
      widths.push_back(copy.width);
      EXPECT_EQ(ImageExtension(copy.bytes), "webp");
      Decoded d = Inspect(copy.bytes);
      EXPECT_EQ(d.width, copy.width);
      EXPECT_EQ(d.height, copy.height);
      // The shape is kept, to a pixel.
      EXPECT_NEAR(d.height, static_cast<double>(c.height) * copy.width / c.width, 1.0);
      EXPECT_TRUE(d.metadata.empty()) << d.metadata.front();
    }
    EXPECT_EQ(widths, c.copies);
    Decoded preview = Inspect(made->preview.bytes);
    EXPECT_EQ(ImageExtension(made->preview.bytes), "jpg");
    EXPECT_EQ(preview.width, kPreviewWidth);
    EXPECT_EQ(preview.height, kPreviewHeight);
    EXPECT_TRUE(original.metadata.empty()) << original.metadata.front();
    EXPECT_FALSE(made->animated);
  }
}

// Strips and long pages: the link preview is cut from the centre before it
// is scaled (scaled whole, a strip a pixel high grew thousands of times
// wider first, for minutes and gigabytes), and a copy taller than WebP can
// be is not made.
TEST(ProcessImage, StripsAndLongPagesKeepToTheirBounds) {
  struct Case {
    int width, height;
    std::vector<int> copies;
  } cases[] = {
      {1600, 2, {480, 960, 1600}}, {2, 1600, {2}}, {3000, 1, {480, 960, 1600}},
      {500, 17000, {480}},         {1, 17000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto made = ProcessImage(Photo(c.width, c.height, "png"), "png");
    ASSERT_TRUE(made) << made.error().Text();
    std::vector<int> widths;
    for (const Encoded& copy : made->webp) {
      widths.push_back(copy.width);
      EXPECT_LE(copy.height, kWebpMaxSide);
      EXPECT_EQ(Inspect(copy.bytes).height, copy.height);
    }
    EXPECT_EQ(widths, c.copies);
    Decoded preview = Inspect(made->preview.bytes);
    EXPECT_EQ(preview.width, kPreviewWidth);
    EXPECT_EQ(preview.height, kPreviewHeight);
    EXPECT_EQ(made->original.width, c.width);
    EXPECT_EQ(made->original.height, c.height);
  }
}

// A photo as a camera writes it: stored sideways with an orientation tag,
// an EXIF block, XMP and a colour profile other than sRGB. What comes out
// stands upright and carries none of it.
TEST(ProcessImage, TurnsUprightAndDropsEveryMetadataBlock) {
  // Left half red, right half blue; orientation 6 means "turn 90 degrees
  // clockwise to show", so upright the red half is on top.
  VipsImage* im = MakeImage(200, 100, [](int x, int) {
    return x < 100 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
  });
  vips_image_set_int(im, "orientation", 6);
  vips_image_set_string(im, "exif-ifd0-Make", "TestCam");
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
  vips_image_set_blob_copy(im, "xmp-data", xmp.data(), xmp.size());
  VipsBlob* p3 = nullptr;
  ASSERT_EQ(vips_profile_load("p3", &p3, nullptr), 0);
  std::size_t p3_size = 0;
  const void* p3_data = vips_blob_get(p3, &p3_size);
  vips_image_set_blob_copy(im, "icc-profile-data", p3_data, p3_size);
  vips_area_unref(VIPS_AREA(p3));
  const std::string jpeg = Encode(im, "jpg");
  g_object_unref(im);
  Decoded in = Inspect(jpeg);
  ASSERT_EQ(in.metadata.size(), 4u);  // exif, xmp, icc, orientation: the input carries them

  auto made = ProcessImage(jpeg, "jpg");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->original.width, 100);
  EXPECT_EQ(made->original.height, 200);
  for (const std::string* bytes :
       {&made->original.bytes, &made->preview.bytes, &made->webp.front().bytes}) {
    Decoded d = Inspect(*bytes);
    EXPECT_TRUE(d.metadata.empty()) << d.metadata.front();
    EXPECT_EQ(bytes->find("TestCam"), std::string::npos);
    EXPECT_EQ(bytes->find("xmpmeta"), std::string::npos);
  }
  VipsImage* out = vips_image_new_from_buffer(made->original.bytes.data(),
                                              made->original.bytes.size(), "", nullptr);
  ASSERT_NE(out, nullptr);
  double* top = nullptr;
  double* bottom = nullptr;
  int n = 0;
  ASSERT_EQ(vips_getpoint(out, &top, &n, 50, 20, nullptr), 0);
  ASSERT_EQ(vips_getpoint(out, &bottom, &n, 50, 180, nullptr), 0);
  EXPECT_GT(top[0], 200);  // red on top (the profile moved it a little)
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);  // blue below
  EXPECT_LT(bottom[0], 60);
  g_free(top);
  g_free(bottom);
  g_object_unref(out);
}

// 1x1 frames, as many as asked for, in one GIF.
std::string GifOfFrames(int frames) {
  std::string gif = "GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0"s;
  gif += "\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0"s;  // loop for ever
  for (int i = 0; i < frames; ++i) {
    gif += "\x21\xf9\x04\x04\x0a\0\0\0"s;  // 0.1 s a frame
    gif += (i % 2 ? "\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0"s
                  : "\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x4c\x01\0"s);
  }
  return gif + "\x3b";
}

TEST(ProcessImage, AnAnimatedGifKeepsItsFrames) {
  auto made = ProcessImage(GifOfFrames(3), "gif");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->animated);
  Decoded original = Inspect(made->original.bytes);
  EXPECT_EQ(original.pages, 3);
  EXPECT_EQ(original.width, 1);
  EXPECT_EQ(original.height, 1);
  ASSERT_EQ(made->webp.size(), 1u);
  EXPECT_EQ(Inspect(made->webp[0].bytes).pages, 3);
  EXPECT_EQ(made->webp[0].height, 1);
  Decoded preview = Inspect(made->preview.bytes);
  EXPECT_EQ(preview.pages, 1);
  EXPECT_EQ(preview.width, kPreviewWidth);
}

uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string PngChunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  return Be32(static_cast<uint32_t>(data.size())) + typed + Be32(Crc32(typed));
}

// A PNG of a few hundred bytes whose header claims `w` x `h` pixels.
std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string ihdr = Be32(w) + Be32(h) + "\x08\x02\0\0\0"s;
  return "\x89PNG\r\n\x1a\n"s + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", "\x78\x9c\x63\xf8\xcf\xc0\0\0\x03\x01\x01\0"s) + PngChunk("IEND", "");
}

// The table of bad uploads: each is refused with its message, and nothing
// is left in the folder.
TEST(Library, RefusesBadUploadsAndStoresNothing) {
  const std::string jpeg = Photo(64, 48, "jpg");
  const std::string png = Photo(64, 48, "png");
  const std::string webp = Photo(64, 48, "webp");
  // EXIF in many APP1 segments right after the start of image.
  std::string exif_segment =
      "\xff\xe1"s + Be32(60000 + 2).substr(2) + "Exif\0\0"s + std::string(60000 - 6, 'x');
  std::string huge_exif = jpeg.substr(0, 2);
  for (int i = 0; i < 20; ++i) huge_exif += exif_segment;
  huge_exif += jpeg.substr(2);
  // The IDAT chunk's length says far more than the file holds.
  std::string lying_png = png;
  std::size_t idat = lying_png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  lying_png.replace(idat - 4, 4, Be32(0x7ffffff0u));
  // A chunk whose length is a few bytes off: its CRC no longer matches.
  std::string off_png = png;
  const uint32_t idat_length = (static_cast<unsigned char>(png[idat - 4]) << 24) |
                               (static_cast<unsigned char>(png[idat - 3]) << 16) |
                               (static_cast<unsigned char>(png[idat - 2]) << 8) |
                               static_cast<unsigned char>(png[idat - 1]);
  off_png.replace(idat - 4, 4, Be32(idat_length + 3));
  std::string broken_webp = webp;
  broken_webp.replace(12, 4, "VP8 ");
  broken_webp.replace(20, 10, std::string(10, '\x55'));

  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"a png claiming 100,000 x 100,000", PngClaiming(100000, 100000), kTooManyPixels},
      {"a png just over 50 megapixels", PngClaiming(10000, 5001), kTooManyPixels},
      {"a truncated jpeg", jpeg.substr(0, jpeg.size() / 2), kBroken},
      {"a truncated png", png.substr(0, png.size() / 2), kBroken},
      {"a png whose chunk claims 2 GB", lying_png, kBroken},
      {"a png whose chunk length is off", off_png, kBroken},
      {"a jpeg with 1.2 MB of exif", huge_exif, kMetadataTooLarge},
      {"a webp with a broken header", broken_webp, kBroken},
      {"a gif of 10,000 frames", GifOfFrames(10000), kTooManyFrames},
      {"not an image", "<svg/>", kNotAnImage},
      {"too large", png + std::string(kMaxUpload, '\0'), kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder("qm-image");
    auto saved = Library(folder.path()).Save(c.bytes);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().StatusCode(), 422);
    EXPECT_EQ(saved.error().Text(), c.error);
    EXPECT_TRUE(folder.Names().empty());
  }
}

// A stored upload: its original, copies and preview under the hashes of
// their bytes, and the sizes file that names them all, which Pictures
// finds by the original's address.
TEST(Library, StoresEveryImageAndTheSizesFileLast) {
  Folder folder("qm-image");
  Library library(folder.path());
  auto saved = library.Save(Photo(1000, 500, "jpg"));
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string name = saved->substr(7);
  EXPECT_TRUE(IsMediaName(name));
  EXPECT_TRUE(name.ends_with(".jpg"));
  auto sizes = ParseSizes(ReadFile(SizesPath(folder.path(), name)));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->original.address, *saved);
  EXPECT_EQ(sizes->original.width, 1000);
  EXPECT_EQ(sizes->original.height, 500);
  ASSERT_EQ(sizes->webp.size(), 3u);
  EXPECT_EQ(sizes->webp[2].width, 1000);
  EXPECT_EQ(sizes->preview.width, kPreviewWidth);
  std::vector<std::string> want = {name, "." + name + ".sizes", sizes->preview.address.substr(7)};
  for (const Sized& s : sizes->webp) {
    want.push_back(s.address.substr(7));
    EXPECT_EQ(Inspect(ReadFile(folder.path() / s.address.substr(7))).width, s.width);
  }
  std::vector<std::string> names = folder.Names();
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // The same upload again: the same address, nothing added.
  auto again = library.Save(Photo(1000, 500, "jpg"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *saved);
  EXPECT_EQ(folder.Names().size(), want.size());
  auto found = Pictures(folder.path()).Find(*saved);
  ASSERT_TRUE(found);
  EXPECT_EQ(FormatSizes(*found), FormatSizes(*sizes));
  // What was made from it is no upload of its own, and goes with it.
  std::set<std::string> made = MadeImages(folder.path());
  EXPECT_EQ(made.size(), 4u);
  EXPECT_FALSE(made.contains(name));
  EXPECT_TRUE(made.contains(sizes->preview.address.substr(7)));
  auto other = library.Save(Photo(700, 300, "png"));
  ASSERT_TRUE(other);
  const std::size_t with_other = folder.Names().size();
  EXPECT_FALSE(RemoveUpload(folder.path(), name));
  EXPECT_EQ(folder.Names().size(), with_other - want.size());
  EXPECT_FALSE(fs::exists(folder.path() / name));
  EXPECT_TRUE(fs::exists(folder.path() / other->substr(7)));
  EXPECT_FALSE(RemoveUpload(folder.path(), name));  // gone already: no error
}

}  // namespace
}  // namespace quillmere::media
