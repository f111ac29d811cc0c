// The markup of images and the sizes files it is made from.

#include "internal/services/media/picture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "internal/services/media/testing/folder.hpp"
#include "platform/view/testing/render_one.hpp"

namespace quillmere::media {
namespace {

namespace fs = std::filesystem;
using testing::Folder;

// Stand for digests by their shape alone: 64 characters that are valid lowercase hex digits.
// Parsing and lookup check the form of a name, not the bytes behind it, so no real images are
// needed.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');
const std::string kHashD(64, 'd');

// A complete, valid record shared by the tests: a JPEG original, two WebP copies with the narrower
// first, and a JPEG preview. The copies keep the original's 3:2 shape.
Sizes Example() {
  Sizes s;
  s.original = {"/media/" + kHashA + ".jpg", 1200, 800};
  s.webp = {{"/media/" + kHashB + ".webp", 480, 320}, {"/media/" + kHashC + ".webp", 960, 640}};
  s.preview = {"/media/" + kHashD + ".jpg", 1200, 630};
  return s;
}

TEST(Sizes, ReadsBackWhatItWritesAndNothingElse) {
  const Sizes s = Example();
  const std::string text = FormatSizes(s);
  // Spells the file's text out in full. A round trip alone would still pass if writer and reader
  // changed together, while files already on disk would stop being readable.
  EXPECT_EQ(text, "original 1200 800 /media/" + kHashA + ".jpg\nwebp 480 320 /media/" + kHashB +
                      ".webp\nwebp 960 640 /media/" + kHashC + ".webp\npreview 1200 630 /media/" +
                      kHashD + ".jpg\n");
  auto back = ParseSizes(text);
  ASSERT_TRUE(back);
  // Sized and Sizes define no comparison, so the parsed value is compared through its text, which
  // contains every field.
  EXPECT_EQ(FormatSizes(*back), text);

  const std::string a = "/media/" + kHashA + ".jpg";
  const std::string b = "/media/" + kHashB + ".webp";
  const std::string d = "/media/" + kHashD + ".jpg";
  // The valid end of a file. Most bad cases put a spoiled or missing first line before it, so that
  // the one defect named in the case is the reason for the refusal.
  const std::string tail = "webp 480 320 " + b + "\npreview 1200 630 " + d + "\n";
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"no original", tail},
      {"no copy", "original 10 10 " + a + "\npreview 1200 630 " + d + "\n"},
      {"no preview", "original 10 10 " + a + "\nwebp 480 320 " + b + "\n"},
      {"two originals", "original 10 10 " + a + "\noriginal 10 10 " + a + "\n" + tail},
      {"the last line unended", "original 10 10 " + a + "\n" + tail.substr(0, tail.size() - 1)},
      {"a width that is no number", "original 1x 10 " + a + "\n" + tail},
      {"a zero height", "original 10 0 " + a + "\n" + tail},
      {"an address elsewhere", "original 10 10 /img/a.jpg\n" + tail},
      {"a path out of the folder", "original 10 10 /media/../x.jpg\n" + tail},
      {"a copy that is no webp",
       "original 10 10 " + a + "\nwebp 480 320 " + a + "\n" + "preview 1200 630 " + d + "\n"},
      {"a field too many", "original 10 10 " + a + " x\n" + tail},
      {"an unknown line", "original 10 10 " + a + "\nthumb 1 1 " + b + "\n" + tail},
      {"an attribute in an address",
       "original 10 10 /media/" + kHashA + ".jpg\"onerror=x\n" + tail},
  };
  // Expects instead of asserting, so one run reports every text that was wrongly accepted, each by
  // its name.
  for (const Case& c : bad) EXPECT_FALSE(ParseSizes(c.text)) << c.name;
}

// The first check pins the article markup as a whole, with quotes, ampersand and angle brackets in
// the alt text. The second uses the other branches: no lazy loading, an empty alt that is still
// written, and the card's sizes.
TEST(PictureMarkup, OffersTheCopiesWithTheOriginalsSize) {
  const Sizes s = Example();
  EXPECT_EQ(PictureMarkup(&s, s.original.address, "Схема \"A\" & <B>", true, Slot::kArticle),
            "<picture><source type=\"image/webp\" srcset=\"/media/" + kHashB +
                ".webp 480w, /media/" + kHashC +
                ".webp 960w\" sizes=\"(max-width: 640px) calc(100vw - 2rem), (max-width: 42.5rem) "
                "calc(100vw - 2.5rem), 40rem\"><img src=\"/media/" +
                kHashA +
                ".jpg\" width=\"1200\" height=\"800\" alt=\"Схема &#34;A&#34; &amp; &lt;B&gt;\" "
                "loading=\"lazy\" decoding=\"async\"></picture>");
  const std::string eager = PictureMarkup(&s, s.original.address, "", false, Slot::kCard);
  EXPECT_EQ(eager.find("loading="), std::string::npos);
  EXPECT_NE(eager.find(" alt=\"\" decoding=\"async\">"), std::string::npos);
  EXPECT_NE(eager.find("calc(50vw - 2.5rem), 23rem\""), std::string::npos);
}

// Without sizes the markup is the one the templates wrote, byte for byte,
// escapes included: checked against the template engine itself.
TEST(PictureMarkup, WithoutSizesIsTheTemplatesOwnImage) {
  // Covers a site path, an address shaped like a stored image, a foreign URL with a space and
  // quotes, a script scheme, non-ASCII letters and an empty address. The stored-looking one shows
  // that the null sizes pointer, not the address, selects the plain image.
  const char* addresses[] = {
      "/img/articles/graph.svg",
      "/media/0000000000000000000000000000000000000000000000000000000000000000.jpg",
      "https://example.com/a b.png?x=1&y=\"2\"",
      "javascript:alert(1)",
      "/картинки/схема.png",
      "",
  };
  const char* alts[] = {"", "Схема \"A\" & <B>", "'"};
  for (const char* address : addresses) {
    for (const char* alt : alts) {
      // Six addresses, three alt texts and both lazy settings make 36 comparisons. The expected
      // text comes from the engine itself, so a change in its escaping shows up here as a
      // difference.
      for (bool lazy : {false, true}) {
        SCOPED_TRACE(std::string(address) + " | " + alt + (lazy ? " lazy" : ""));
        platform::view::Map data;
        data["src"] = std::string(address);
        data["alt"] = std::string(alt);
        data["lazy"] = lazy;
        auto o = platform::view::testing::RenderOne(
            "<img src=\"{{ .src }}\" alt=\"{{ .alt }}\"{{ if .lazy }} loading=\"lazy\"{{ end }}>",
            platform::view::Value(std::move(data)));
        // Must pass before the output is compared; after a failed render the text would be no
        // measure for PictureMarkup.
        ASSERT_EQ(o.render_error, "");
        EXPECT_EQ(PictureMarkup(nullptr, address, alt, lazy, Slot::kArticle), o.out);
      }
    }
  }
}

// The stream is flushed and closed when the function returns, so the file is complete before
// Pictures reads it. Binary mode keeps the line ends as they are.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Pictures reads a sizes file once and keeps the answer, a missing one too;
// only addresses of stored images are looked up.
TEST(Pictures, FindsTheSizesOfAStoredImageByItsAddress) {
  Folder folder("qm-picture");
  const Sizes s = Example();
  Write(SizesPath(folder.path(), kHashA + ".jpg"), FormatSizes(s));
  // A sizes file that names another original is not this image's.
  Write(SizesPath(folder.path(), kHashB + ".jpg"), FormatSizes(s));
  // Has no line end, so ParseSizes refuses it on the first line and Find answers null, as for a
  // missing file.
  Write(SizesPath(folder.path(), kHashC + ".jpg"), "damaged");
  Pictures pictures(folder.path());
  // This first lookup reads the file and stores the answer; the lookup after the file's removal
  // depends on it having run.
  auto found = pictures.Find(s.original.address);
  ASSERT_TRUE(found);
  EXPECT_EQ(FormatSizes(*found), FormatSizes(s));
  // The file under this name parses well but lists kHashA's image as its original. Find compares
  // that address with the one asked for and drops the mismatch.
  EXPECT_FALSE(pictures.Find("/media/" + kHashB + ".jpg"));
  EXPECT_FALSE(pictures.Find("/media/" + kHashC + ".jpg"));
  EXPECT_FALSE(pictures.Find("/media/" + kHashD + ".jpg"));  // stored before sizes were made
  EXPECT_FALSE(pictures.Find("/img/articles/graph.svg"));
  EXPECT_FALSE(pictures.Find("/media/../" + kHashA + ".jpg"));
  // Kept: the file's removal changes nothing for this process.
  fs::remove(SizesPath(folder.path(), kHashA + ".jpg"));
  EXPECT_TRUE(pictures.Find(s.original.address));
  // Markup goes through Find again, so with the file gone this full picture element can only come
  // from the remembered sizes. The default slot is the article's.
  EXPECT_EQ(pictures.Markup(s.original.address, "x", false),
            PictureMarkup(&s, s.original.address, "x", false, Slot::kArticle));
  // Not the address of a stored image, so Find returns null without touching the folder and the
  // plain img is written.
  EXPECT_EQ(pictures.Markup("/img/a.svg", "", true),
            "<img src=\"/img/a.svg\" alt=\"\" loading=\"lazy\">");
}

}  // namespace
}  // namespace quillmere::media
