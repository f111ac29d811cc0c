/*
 * Checks the anchors, the table of contents and the footnotes of long articles. One test calls
 * HeadingAnchor directly with a single set of taken ids; the others render Markdown through
 * MarkdownToHTML and look for exact pieces of the HTML. The expected strings therefore fix the
 * order of attributes, the nesting of lists and the line feeds between entries, and a change to
 * any of these in the writer shows up here.
 */
#include "internal/services/editor/markdown_headings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/services/editor/markdown.hpp"

namespace quillmere::editor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HeadingAnchor, FromTheTextUniqueAndClearOfThePage) {
  std::set<std::string> taken = PageIds();
  // The rows depend on their order, because all of them share `taken`. The empty text gets
  // "razdel-2" since "!!!" took "razdel" just before, and "vvedenie 2" spells "vvedenie-2", which
  // the second row already holds, so it becomes "vvedenie-2-2".
  const std::pair<const char*, const char*> cases[] = {
      {"Введение", "vvedenie"},
      {"Введение", "vvedenie-2"},
      {"Введение", "vvedenie-3"},
      {"Что такое `std::expected`?", "chto-takoe-std-expected"},
      {"Ёлки и щи: 2 рецепта", "yolki-i-shhi-2-recepta"},
      {"!!!", "razdel"},
      {"", "razdel-2"},
      {"Content", "content-2"},  // the page's own id
      {"FN 1", "h-fn-1"},        // looks like a footnote's id
      {"vvedenie 2", "vvedenie-2-2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HeadingAnchor(text, taken), want) << text;
}

TEST(MarkdownLongArticle, HeadingsGetAnchorsAndTheirContentStays) {
  std::string html = MarkdownToHTML("## Первый *раздел*\n\nтекст\n\n### Второй\n");
  EXPECT_THAT(html, HasSubstr("<h2 id=\"pervyj-razdel\">"));
  // The inline nodes are moved into the new block, not flattened to text, so the emphasis survives
  // in the heading itself.
  EXPECT_THAT(html, HasSubstr("Первый <em>раздел</em>"));
  EXPECT_THAT(html, HasSubstr("</h2>"));
  EXPECT_THAT(html, HasSubstr("<h3 id=\"vtoroj\">"));
  EXPECT_THAT(html, Not(HasSubstr("class=\"toc\"")));  // two headings: no contents
}

TEST(MarkdownLongArticle, ThreeHeadingsOpenWithNestedContents) {
  std::string html = MarkdownToHTML(
      "Вступление.\n\n## Один\n\n### Один.раз\n\n### Один & два\n\n## Два <b>x</b>\n\n#### "
      "Глубоко\n");
  // Position 0 means that the contents come before the introductory paragraph, not just before the
  // first heading.
  ASSERT_EQ(html.find("<nav class=\"toc\""), 0u) << html;
  // The levels are 2, 3, 3, 2, 4: the second "##" closes the nested list, and "####" opens one
  // list although level 3 is skipped. The <b> tags give nothing to the entry while the "x" between
  // them stays, and "&" is escaped.
  EXPECT_THAT(
      html, HasSubstr("<ol><li><a href=\"#odin\">Один</a><ol><li><a href=\"#odin-raz\">Один.раз</a>"
                      "</li>\n<li><a href=\"#odin-dva\">Один &amp; два</a></li></ol></li>\n"
                      "<li><a href=\"#dva-x\">Два x</a><ol><li><a href=\"#gluboko\">Глубоко</a>"
                      "</li></ol></li></ol>"))
      << html;
  EXPECT_THAT(html, HasSubstr("<h4 id=\"gluboko\">"));
}

TEST(MarkdownLongArticle, ContentsOfHeadingsThatClimbBelowTheFirst) {
  // The first heading is the deepest: later shallower ones stay in one list.
  std::string html = MarkdownToHTML("### А\n\n## Б\n\n# В\n");
  // With levels 3, 2, 1 the stack keeps its single starting entry, so every later heading takes
  // the sibling branch.
  EXPECT_THAT(html, HasSubstr("<ol><li><a href=\"#a\">А</a></li>\n<li><a href=\"#b\">Б</a></li>\n"
                              "<li><a href=\"#v\">В</a></li></ol>"))
      << html;
}

TEST(MarkdownLongArticle, FootnotesNumberedOnceWithLinksBack) {
  std::string html = MarkdownToHTML(
      "Первое[^a], второе[^b] и снова первое[^a].\n\n> В цитате[^c].\n\n"
      "[^b]: Сноска Б.\n[^a]: Сноска А.\n[^c]: Сноска В.\n");
  // Numbers follow the first reference in the text, not the definitions: [^a] is 1 although [^b]
  // is defined first.
  EXPECT_THAT(html, HasSubstr("<a href=\"#fn-a\" id=\"fnref-a\" data-footnote-ref>1</a>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"#fn-b\" id=\"fnref-b\" data-footnote-ref>2</a>"));
  // A repeated reference keeps its number, but its own id needs the "-2" so that the second link
  // back has a target.
  EXPECT_THAT(html, HasSubstr("<a href=\"#fn-a\" id=\"fnref-a-2\" data-footnote-ref>1</a>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"#fn-c\" id=\"fnref-c\" data-footnote-ref>3</a>"));
  // In the order of first reference, each linking back to every reference.
  std::size_t a = html.find("<li id=\"fn-a\">");
  std::size_t b = html.find("<li id=\"fn-b\">");
  std::size_t c = html.find("<li id=\"fn-c\">");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_THAT(html, HasSubstr("href=\"#fnref-a\" class=\"footnote-backref\""));
  EXPECT_THAT(html, HasSubstr("href=\"#fnref-a-2\" class=\"footnote-backref\""));
  EXPECT_THAT(html, HasSubstr("aria-label=\"Назад к тексту\""));
  EXPECT_THAT(html, Not(HasSubstr("Back to content")));
}

TEST(MarkdownLongArticle, HeadingsInsideOtherBlocksAndEmptyText) {
  // Headings in quotes and lists count; an empty text stays empty.
  std::string html = MarkdownToHTML("> ## В цитате\n\n- ## В списке\n\n## Снаружи\n");
  // The quote, the list and the top level hold one heading each. Just the three together reach the
  // threshold, so the contents link checked below also shows that nested headings are counted.
  EXPECT_THAT(html, HasSubstr("<h2 id=\"v-citate\">"));
  EXPECT_THAT(html, HasSubstr("<h2 id=\"v-spiske\">"));
  EXPECT_THAT(html, HasSubstr("href=\"#snaruzhi\""));
  // No headings means no table of contents, so not even an empty <nav> is written.
  EXPECT_EQ(MarkdownToHTML(""), "");
}

}  // namespace
}  // namespace quillmere::editor
