// PlainText over a table of markup, references and broken bytes.

#include "internal/services/search/text.hpp"

#include <gtest/gtest.h>

namespace quillmere::search {
namespace {

// Checks PlainText against a table of inputs, one test per row. Each TextCase holds the HTML, the
// exact text expected and a name, which the suite's name generator turns into the test's suffix.
struct TextCase {
  const char* name;
  std::string_view html;
  std::string_view text;
};

// The views in TextCase point into string literals, which live as long as the program, so the
// parameters may be copied freely.
class PlainTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PlainTextTest, DropsMarkupKeepsWords) {
  EXPECT_EQ(PlainText(GetParam().html), GetParam().text);
}

// GoogleTest needs the names to be unique and made of letters, digits or underscores. In
// NumericReferences, decimal 1105 is "ё", hexadecimal 436 is "ж", and 0 must come out as U+FFFD.
// New rows need only a name, an input and the full expected text, since the comparison is exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTextTest,
    ::testing::Values(
        TextCase{"Plain", "просто текст", "просто текст"},
        TextCase{"InlineTagsJoin", "<b>жир</b>ный", "жирный"},
        TextCase{"BlockTagsSeparate", "<p>один</p><p>два</p>три<br>четыре", "один два три четыре"},
        TextCase{"CellsSeparate", "<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        TextCase{"Attributes", "<a href=\"/x\" title=\"не слово\">ссылка</a>", "ссылка"},
        TextCase{"ScriptAndStyleDropped",
                 "до<script>var secret = '</p>';</script> после<STYLE>p{}</style>", "до после"},
        TextCase{"Comment", "a<!-- скрыто -->b", "ab"},
        TextCase{"NamedReferences", "&lt;b&gt; &amp; &laquo;цитата&raquo;&nbsp;&mdash;",
                 "<b> & «цитата» —"},
        TextCase{"NumericReferences", "&#1105;&#x436;&#0;", "ёж\uFFFD"},
        TextCase{"UnknownReferenceStays", "&bogus; &", "&bogus; &"},
        TextCase{"LessThanInText", "a < b", "a < b"}, TextCase{"UnclosedTag", "текст <b", "текст"},
        TextCase{"BlanksCollapse", "  a \n\t b  ", "a b"},
        TextCase{"BadUtf8Dropped", "a\xff\xfe b", "a b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::search
