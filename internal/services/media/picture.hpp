#pragma once

// The one place the site writes an <img>: covers, article images and the
// cards' pictures all come from Picture, which offers the stored copies of
// an uploaded image by their widths. What was stored for an upload (its
// copies, their sizes, its link preview picture) is kept beside the images
// as a small text file, ".<name>.sizes", which no address can name.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::media {

// One stored image: its address and size in pixels.
struct Sized {
  std::string address;  // "/media/<name>"
  int width = 0;
  int height = 0;
};

// What an upload was stored as.
struct Sizes {
  Sized original;
  std::vector<Sized> webp;  // narrowest first
  Sized preview;            // the link preview's JPEG
};

// The text of a sizes file, one line an image: "original", "webp" or
// "preview", the width, the height and the address, separated by spaces.
std::string FormatSizes(const Sizes& sizes);
// The sizes of that text; nothing for a text that is not one FormatSizes
// writes (an image line missing, a number that is none, an address that is
// not a stored image's).
std::optional<Sizes> ParseSizes(std::string_view text);

// The sizes file of the image named `name` in `dir`.
std::filesystem::path SizesPath(const std::filesystem::path& dir, std::string_view name);

// Where an image stands on a page, for the browser to choose its copy: in
// the article's column (cover and text) or on a card of a list.
enum class Slot { kArticle, kCard };

// The markup of one image.
//  - With `sizes`: <picture> with a WebP <source> of every copy (srcset by
//    width, sizes for `slot`) and an <img> of the original with its width
//    and height, decoding="async", alt, and loading="lazy" when `lazy`.
//  - Without: the markup the site always wrote, `<img src="ADDRESS"
//    alt="ALT">`, with ` loading="lazy"` before the ">" when `lazy`; the
//    address and alt escaped exactly as the templates escape them there.
std::string PictureMarkup(const Sizes* sizes, std::string_view address, std::string_view alt,
                          bool lazy, Slot slot);

// The stored sizes of the images of one folder, found by address.
//
// Promises: only an address "/media/<name>" whose name a Store can make is
// looked up, and its file is read once: the answer (sizes or none) is kept
// for the life of the process (a name's bytes never change, and an upload
// writes its sizes file before its address is handed out). At most 100,000
// answers are kept; beyond that the kept ones are forgotten and read again.
//
// Thread safety: every method may be called from any thread at once.
class Pictures {
 public:
  explicit Pictures(std::filesystem::path dir);
  ~Pictures();

  // The sizes stored for `address`; null when it has none (an address
  // elsewhere, an image stored before sizes were made, a damaged file).
  std::shared_ptr<const Sizes> Find(std::string_view address) const;

  // PictureMarkup with the sizes Find gives.
  std::string Markup(std::string_view address, std::string_view alt, bool lazy,
                     Slot slot = Slot::kArticle) const;

 private:
  struct Memo;
  std::filesystem::path dir_;
  std::unique_ptr<Memo> memo_;
};

// The one Pictures of the folder `dir` in this process, made on first use
// and kept for the life of the process, so that the pages and the editor
// share what was read.
const Pictures& SharedPictures(const std::filesystem::path& dir);

}  // namespace quillmere::media
