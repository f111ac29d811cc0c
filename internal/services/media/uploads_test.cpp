/*
 * Checks AddMediaNames on in-memory texts, with no folder involved. Each case pairs a text with
 * the names expected from it, and the loop starts every case with an empty list, so no name
 * carries over.
 */
#include "internal/services/media/uploads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::media {
namespace {

TEST(AddMediaNames, FindsEveryStoredImageOnce) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"![x](/media/" + a + ".png)", {a + ".png"}},
      {"<img src=\"/media/" + a + ".jpg\" srcset=\"/media/" + b + ".webp 480w, /media/" + a +
           ".jpg 900w\">",
       {a + ".jpg", b + ".webp"}},
      {"/media/" + a + ".gif\n/media/" + c + ".png", {a + ".gif", c + ".png"}},
      {"/media/" + std::string(65, 'a') + ".png", {}},  // a hash one digit too long
      {"/media/" + std::string(63, 'a') + ".png", {}},
      {"/media/" + std::string(64, 'A') + ".png", {}},  // upper case is no stored name
      {"/media/" + a + ".svg", {}},
      {"/media/" + a + ".pn", {}},  // cut short
      {"https://example.org/media/" + b + ".png", {b + ".png"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    AddMediaNames(c.text, names);
    // Compares order too, so the expected names stand in order of first appearance: the second
    // case names a, b, then a again, and wants a, b.
    EXPECT_EQ(names, c.want) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::media
