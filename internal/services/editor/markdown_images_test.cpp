// The image nodes of a Markdown text written by the site's image writer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/services/editor/markdown.hpp"

namespace quillmere::editor {
namespace {

// Holds copies, because the writer is given views that need not outlive its call.
struct Seen {
  std::string src, alt;
  bool lazy;
};

TEST(MarkdownImages, EveryImageGoesThroughTheWriterTheFirstEagerUnlessToldOtherwise) {
  std::vector<Seen> seen;
  ImageWriter writer = [&seen](std::string_view src, std::string_view alt, bool lazy) {
    seen.push_back({std::string(src), std::string(alt), lazy});
    // The number ties each output to its call, so the checks below also prove that it landed in
    // the right place. Capitals keep these tags apart from cmark's own "<img", which must not
    // appear.
    return "<IMG" + std::to_string(seen.size()) + ">";
  };
  const std::string md =
      "Текст ![Схема *с* `кодом`](/media/a.png \"подпись\").\n\n"
      "[![в ссылке](/b.webp)](https://example.org)\n\n"
      "![](https://example.org/c.gif)\n";
  for (bool first_lazy : {false, true}) {
    SCOPED_TRACE(first_lazy);
    // Starts the numbering at 1 again, as both rounds expect the same tags.
    seen.clear();
    const std::string html = MarkdownToHTML(md, &writer, first_lazy);
    // Stops the test here if the count is off, since the lines below index into `seen`.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].src, "/media/a.png");
    // Emphasis and code marks are gone and just their text remains; the title in quotes is not
    // part of the alt text.
    EXPECT_EQ(seen[0].alt, "Схема с кодом");
    EXPECT_EQ(seen[0].lazy, first_lazy);
    EXPECT_EQ(seen[1].src, "/b.webp");
    EXPECT_EQ(seen[1].alt, "в ссылке");
    EXPECT_TRUE(seen[1].lazy);
    EXPECT_EQ(seen[2].alt, "");
    EXPECT_TRUE(seen[2].lazy);
    EXPECT_NE(html.find("<p>Текст <IMG1>.</p>"), std::string::npos) << html;
    EXPECT_NE(html.find("<a href=\"https://example.org\"><IMG2></a>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  }
  // Without a writer, cmark writes them as always.
  EXPECT_NE(MarkdownToHTML("![a](/x.png)").find("<img src=\"/x.png\" alt=\"a\" />"),
            std::string::npos);
  EXPECT_EQ(ArticleImageWriter(), nullptr);  // none is set outside the server's start
}

}  // namespace
}  // namespace quillmere::editor
