#include "internal/models/models.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace quillmere::models {
namespace {

// The records are plain values whose field order is fixed; a structured
// binding breaks the build if a field is added, dropped or moved.
TEST(Models, FieldOrderAndDefaults) {
  Article a;
  auto& [id, url, title, publish_time, text, preview, active, image, keywords, description] = a;
  static_assert(std::is_same_v<decltype(id), std::int64_t>);
  static_assert(std::is_same_v<decltype(active), bool>);
  static_assert(std::is_same_v<decltype(preview), NullableString>);
  static_assert(std::is_same_v<decltype(description), NullableString>);
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(active);
  EXPECT_FALSE(preview.Valid);
  EXPECT_FALSE(image.Valid);
  EXPECT_FALSE(keywords.Valid);
  EXPECT_TRUE(url.empty() && title.empty() && publish_time.empty() && text.empty());

  ArticlePreview p;
  auto& [pid, purl, ptitle, ptime, ppreview, pimage] = p;
  static_assert(std::is_same_v<decltype(pimage), NullableString>);
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(ppreview.Valid);

  Tag t{7, "Алгоритмы", "algorithms"};
  auto& [tid, tname, turl] = t;
  EXPECT_EQ(tid, 7);
  EXPECT_EQ(tname, "Алгоритмы");
  EXPECT_EQ(turl, "algorithms");
  (void)purl;
  (void)ptitle;
  (void)ptime;
}

}  // namespace
}  // namespace quillmere::models
