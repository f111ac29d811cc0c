// Escaping by context: each case is a fault a wrong escaper would let
// through, and the load errors for templates whose context is unclear.

#include "platform/view/detail/escape.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/text.hpp"
#include "platform/view/engine.hpp"
#include "platform/view/testing/render_one.hpp"

namespace platform::view {
namespace {

using testing::RenderOne;

// One row of the table of successful renders. The name becomes the suffix of the test's name, so
// googletest needs it unique within the table and made of letters, digits and underscores only.
struct Case {
  const char* name;
  const char* src;  // the template; {{.}} is the value
  // Becomes the dot of the template. A template without an action, as in comment_stripped, gets a
  // default Value that it does not read.
  Value value;
  const char* want;
};

class Escaping : public ::testing::TestWithParam<Case> {};

// Renders one row and compares the whole output byte for byte, so a missing escape fails, and so
// does a needless one.
TEST_P(Escaping, WritesSafely) {
  const Case& c = GetParam();
  auto o = RenderOne(c.src, c.value);
  // Both errors are asserted before the output is looked at: a failed load leaves the output
  // empty, and the comparison below would then hide the real message behind a mismatch.
  ASSERT_EQ(o.load_error, "") << c.src;
  ASSERT_EQ(o.render_error, "") << c.src;
  EXPECT_EQ(o.out, c.want) << c.src;
}

// A refused value is written as ZgotmplZ, or #ZgotmplZ as a URL. Some results guard the token next
// to the value: 1-{{.}} with -1 needs its spaces, or 1--1 would read as a decrement; an empty
// regexp becomes (?:), since // would start a comment; an empty unquoted value would let "checked"
// become the value. In CSS the space after \27 ends the escape, or the b that follows would count
// as a hex digit. The first value passes its length, 20, because it holds a NUL, and literals are
// split where a following letter would extend a \x escape.
const Case kCases[] = {
    // HTML text
    {"text_entities", "<p>{{.}}</p>", Value(std::string("a+b 'c' \"d\" <e> & \0f", 20)),
     "<p>a&#43;b &#39;c&#39; &#34;d&#34; &lt;e&gt; &amp; \xEF\xBF\xBD"
     "f</p>"},
    {"trusted_html_in_text", "<p>{{.}}</p>", Value(Html{"<b>x</b>"}), "<p><b>x</b></p>"},
    {"trusted_html_in_attribute", "<p title=\"{{.}}\">", Value(Html{"<b>\"x\"</b>"}),
     "<p title=\"&lt;b&gt;&#34;x&#34;&lt;/b&gt;\">"},
    {"trusted_html_in_rcdata", "<title>{{.}}</title>", Value(Html{"<b>x</b>"}),
     "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
    {"textarea_cannot_close", "<textarea>{{.}}</textarea>", Value("</textarea><script>alert(1)"),
     "<textarea>&lt;/textarea&gt;&lt;script&gt;alert(1)</textarea>"},
    {"value_in_html_comment", "a<!-- {{.}} -->b", Value("--><script>alert(1)</script>"), "ab"},
    {"comment_stripped", "<p><!-- secret -->x</p>", Value(), "<p>x</p>"},
    // attributes
    {"quoted_attribute", "<input value=\"{{.}}\">", Value("\" onfocus=\"alert(1)"),
     "<input value=\"&#34; onfocus=&#34;alert(1)\">"},
    {"single_quoted_attribute", "<input value='{{.}}'>", Value("' onfocus='x"),
     "<input value='&#39; onfocus=&#39;x'>"},
    {"quote_in_unquoted_attribute", "<input value={{.}}>", Value("a\" onfocus=alert(1)"),
     "<input value=a&#34;&#32;onfocus&#61;alert(1)>"},
    {"empty_unquoted_attribute", "<input value={{.}} checked>", Value(""),
     "<input value=ZgotmplZ checked>"},
    {"attribute_name_plain", "<p {{.}}=\"x\">", Value("title"), "<p title=\"x\">"},
    {"attribute_name_handler", "<p {{.}}=\"x\">", Value("onclick"), "<p ZgotmplZ=\"x\">"},
    {"attribute_name_junk", "<p {{.}}>", Value("a=b onclick"), "<p ZgotmplZ>"},
    // URLs
    {"javascript_href", "<a href=\"{{.}}\">", Value("javascript:alert(1)"),
     "<a href=\"#ZgotmplZ\">"},
    {"javascript_href_disguised", "<a href=\"{{.}}\">", Value(" JavaScript:alert(1)"),
     "<a href=\"#ZgotmplZ\">"},
    {"data_src", "<img src=\"{{.}}\">", Value("data:text/html,<script>"),
     "<img src=\"#ZgotmplZ\">"},
    {"https_href_normalised", "<a href=\"{{.}}\">", Value("https://x.ru/a b?q=1&r='2'"),
     "<a href=\"https://x.ru/a%20b?q=1&amp;r=%272%27\">"},
    {"mailto_kept", "<a href=\"{{.}}\">", Value("mailto:a@b.ru"), "<a href=\"mailto:a@b.ru\">"},
    {"relative_with_colon_in_path", "<a href=\"{{.}}\">", Value("/a:b"), "<a href=\"/a:b\">"},
    {"url_path_part", "<a href=\"/article/{{.}}\">", Value("javascript:x y"),
     "<a href=\"/article/javascript:x%20y\">"},
    {"url_query_part", "<a href=\"/s?q={{.}}\">", Value("a&b c/d#e"),
     "<a href=\"/s?q=a%26b%20c%2Fd%23e\">"},
    {"url_fragment_part", "<a href=\"/p#{{.}}\">", Value("x\"y"), "<a href=\"/p#x%22y\">"},
    {"url_unquoted", "<a href={{.}}>", Value("/a b>c"), "<a href=/a%20b%3Ec>"},
    {"url_like_attribute_name", "<div data-url=\"{{.}}\">", Value("javascript:x"),
     "<div data-url=\"#ZgotmplZ\">"},
    {"srcset_javascript_entry", "<img srcset=\"{{.}}\">",
     Value("/a.png 1x, javascript:alert(1) 2x"), "<img srcset=\"/a.png 1x,#ZgotmplZ\">"},
    {"srcset_value_inside", "<img srcset=\"/a.png 1x, {{.}} 2x\">", Value("javascript:x"),
     "<img srcset=\"/a.png 1x, #ZgotmplZ 2x\">"},
    {"srcset_bad_descriptor", "<img srcset=\"{{.}}\">", Value("/a.png 1x\"onerror"),
     "<img srcset=\"#ZgotmplZ\">"},
    // JavaScript
    {"script_cannot_close", "<script>var x = {{.}};</script>",
     Value("</script><script>alert(1)</script>"),
     "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
     "</script>"},
    {"script_number_spaced", "<script>var x = 1-{{.}};</script>", Value(-1),
     "<script>var x = 1- -1 ;</script>"},
    {"script_list_and_map", "<script>var x = {{.}};</script>",
     Value(Map{{"a", List{1, "b", true, nullptr}}}),
     "<script>var x = {\"a\":[1,\"b\",true,null]};</script>"},
    {"script_line_separators", "<script>var x = {{.}};</script>",
     Value("a\xE2\x80\xA8"
           "b"),
     "<script>var x = \"a\\u2028b\";</script>"},
    {"script_string", "<script>var s = \"{{.}}\";</script>", Value("\"; alert(1); //'"),
     "<script>var s = \"\\u0022; alert(1); \\/\\/\\u0027\";</script>"},
    {"script_regexp", "<script>var r = /{{.}}/;</script>", Value("a.b/c"),
     "<script>var r = /a\\.b\\/c/;</script>"},
    {"script_regexp_empty", "<script>var r = /{{.}}/;</script>", Value(""),
     "<script>var r = /(?:)/;</script>"},
    {"onclick_less_than", "<button onclick=\"f({{.}})\">", Value("<b>"),
     "<button onclick=\"f(&#34;\\u003cb\\u003e&#34;)\">"},
    {"onclick_string", "<button onclick=\"f('{{.}}')\">", Value("');alert(1);('"),
     "<button onclick=\"f('\\u0027);alert(1);(\\u0027')\">"},
    {"script_after_comment", "<script>// x\nvar x = {{.}};</script>", Value("a"),
     "<script>// x\nvar x = \"a\";</script>"},
    {"value_in_js_comment", "<script>/* {{.}} */</script>", Value("*/alert(1)"),
     "<script>/*  */</script>"},
    // CSS
    {"style_expression", "<p style=\"width: {{.}}\">", Value("expression(alert(1))"),
     "<p style=\"width: ZgotmplZ\">"},
    {"style_plain_value", "<p style=\"color: {{.}}\">", Value("red"), "<p style=\"color: red\">"},
    {"style_breakout", "<p style=\"color: {{.}}\">", Value("red; background: url(x)"),
     "<p style=\"color: ZgotmplZ\">"},
    {"style_comment_opener", "<style>p { color: {{.}} }</style>", Value("red/*"),
     "<style>p { color: ZgotmplZ }</style>"},
    {"style_element_cannot_close", "<style>p { color: {{.}} }</style>", Value("</style>"),
     "<style>p { color: ZgotmplZ }</style>"},
    {"style_string", "<p style=\"font-family: '{{.}}'\">", Value("a'b\""),
     "<p style=\"font-family: 'a\\27 b\\22 '\">"},
    {"style_url", "<p style=\"background: url({{.}})\">", Value("javascript:alert(1)"),
     "<p style=\"background: url(#ZgotmplZ)\">"},
    {"style_url_quoted", "<p style=\"background: url('{{.}}')\">", Value("/a'b).png"),
     "<p style=\"background: url('/a%27b%29.png')\">"},
    // the contexts meet again after each construct
    {"back_to_text", "<a href=\"{{.}}\">{{.}}</a><p>{{.}}", Value("<x>"),
     "<a href=\"%3Cx%3E\">&lt;x&gt;</a><p>&lt;x&gt;"},
    {"script_end_tag_case", "<SCRIPT>var a = 1;</Script>{{.}}", Value("<x>"),
     "<SCRIPT>var a = 1;</Script>&lt;x&gt;"},
    {"numbers_in_text", "<p>{{.}}</p>", Value(2.5), "<p>2.5</p>"},
    // clean runs around the bytes that need escaping are copied whole
    {"runs_in_text", "<p>{{.}}</p>",
     Value("<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa&bbbbbbbbbbbbbbbbb\""),
     "<p>&lt;aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa&amp;bbbbbbbbbbbbbbbbb&#34;</p>"},
    {"runs_in_js_string", "<script>var s = '{{.}}';</script>",
     Value("ab'cd\xE2\x80\xA9"
           "ef\xE2\x80\xBF"
           "gh/"),
     "<script>var s = 'ab\\u0027cd\\u2029ef\xE2\x80\xBFgh\\/';</script>"},
    {"js_separator_over_long_forms", "<script>var s = '{{.}}';</script>",
     Value("a\xF0\x82\x80\xA8"
           "b\xF8\x82\x80\xA9"
           "c\xF0\x82\x80"),
     "<script>var s = 'a\\u2028b\\u2029c\xF0\x82\x80';</script>"},
    {"runs_in_js_regexp", "<script>var r = /x{{.}}/;</script>", Value("a.b*c(d)"),
     "<script>var r = /xa\\.b\\*c\\(d\\)/;</script>"},
    {"runs_in_css_string", "<style>p { font-family: \"{{.}}\" }</style>",
     Value("Times New Roman; x:y\\z"),
     "<style>p { font-family: \"Times New Roman\\3b  x\\3a y\\5c z\" }</style>"},
};

// Names each test after its row, so a failure reads Cases/Escaping.WritesSafely/javascript_href
// and not a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, Escaping, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the table of templates that must be refused. The expected text is compared in full,
// including the template's name and the line, so rewording an error message or changing how a
// context is described means changing the rows here.
struct LoadCase {
  const char* name;
  const char* src;
  const char* want;  // exact load error
};

// A fixture of its own keeps the two tables apart: each TEST_P runs for all rows instantiated for
// its fixture, and the rows have different types.
class EscapeLoadError : public ::testing::TestWithParam<LoadCase> {};

// Checks that the fault is found from the template alone. The value given here has only "a",
// though one row also names .b and others range over a bool; that does not matter, because the
// load error must come first and be the one that rendering repeats.
TEST_P(EscapeLoadError, FailsAtLoad) {
  const LoadCase& c = GetParam();
  auto o = RenderOne(c.src, Value(Map{{"a", true}}));
  EXPECT_EQ(o.load_error, c.want) << c.src;
  // The template cannot be rendered; the render says why.
  EXPECT_EQ(o.render_error, c.want) << c.src;
  // Nothing may be written before the refusal either, not even the plain <p> that starts the first
  // row.
  EXPECT_EQ(o.out, "");
}

const LoadCase kLoadCases[] = {
    {"if_branches_differ", "<p>\n{{if .a}}<a href=\"{{end}}\">",
     "template: t.html:2: {{if}} branches end in different contexts: {URL, in a double-quoted "
     "attribute} and {text}"},
    {"if_else_branches_differ", "{{if .a}}<p title=\"x{{else}}<p>{{end}}\">",
     "template: t.html:1: {{if}} branches end in different contexts: {attribute, in a "
     "double-quoted attribute} and {text}"},
    {"with_branches_differ", "{{with .a}}<script>{{end}}</script>",
     "template: t.html:1: {{with}} branches end in different contexts: {JS, inside <script>} and "
     "{text}"},
    {"range_body_differs", "{{range .a}}<a href=\"{{end}}\">",
     "template: t.html:1: {{range}} loop body ends in {URL, in a double-quoted attribute}, not in "
     "{text} where it began"},
    {"js_template_literal", "<script>var s = `{{.a}}`;</script>",
     "template: t.html:1: a value cannot stand in a JS template literal"},
    {"tag_name", "<{{.a}}>", "template: t.html:1: a value cannot stand as a tag name"},
    {"end_tag_name", "</{{.a}}>", "template: t.html:1: a value cannot stand as a tag name"},
    {"ends_inside_attribute", "<a href=\"{{.a}}\n",
     "template: t.html:2: \"t\" ends in {URL, in a double-quoted attribute}, not in HTML text"},
    {"ends_inside_script", "<script>\nvar a = 1;\n",
     "template: t.html:3: \"t\" ends in {JS, inside <script>}, not in HTML text"},
    {"ambiguous_slash", "<script>{{if .a}}x = 1{{end}} / 2</script>",
     "template: t.html:1: \"/\" after {JS, inside <script>, JS expression ambiguous} could start a "
     "division or a regular expression"},
    {"ambiguous_url_part", "<a href=\"{{if .a}}/x?{{end}}{{.b}}\">",
     "template: t.html:1: a value in {URL, in a double-quoted attribute, URL part unknown} could "
     "be "
     "in a URL's path or its query"},
    {"name_continued_after_branch", "<p {{if .a}}on{{end}}click=\"{{.a}}\">",
     "template: t.html:1: text after {attribute name end} could go on with an attribute name in "
     "one branch and start a new one in another"},
    {"value_continues_name_after_branch", "<p {{if .a}}on{{end}}{{.a}}=\"x\">",
     "template: t.html:1: a value cannot stand in {attribute name end}"},
    {"value_extends_tag_name", "<s{{.a}}>",
     "template: t.html:1: a value cannot stand as a tag name"},
    {"branch_extends_tag_name", "<s{{if .a}}cript{{end}}>",
     "template: t.html:1: text after {tag name} could go on with the tag's name in one branch"},
    {"text_extends_value_name", "<p {{.a}}nclick=\"x\">",
     "template: t.html:1: text after {after a value as attribute name} would make the value part "
     "of a longer attribute name"},
    {"value_finishes_attribute_name", "<a hr{{.a}}=\"x\">",
     "template: t.html:1: a value cannot finish the attribute name begun in {attribute name}"},
    {"embed_in_attribute", "<p title=\"{{embed}}\">",
     "template: t.html:1: embed stands in {attribute, in a double-quoted attribute}; it must stand "
     "in HTML text"},
};

// The prefix Cases can be used again because googletest joins it to the fixture's name, which
// gives Cases/EscapeLoadError here.
INSTANTIATE_TEST_SUITE_P(Cases, EscapeLoadError, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain TESTs named Escaping form a suite separate from Cases/Escaping, but they share its class
// naming, so none of them can be called WritesSafely. Here /x and /y both leave the URL in its
// path, so the shared ?q= moves it to the query for certain and "a b" becomes a%20b. The loop body
// starts and ends in text, which lets it repeat.
TEST(Escaping, BranchesThatMeetLoad) {
  // Both branches end in the same attribute: fine.
  auto o =
      RenderOne("<a href=\"{{if .a}}/x{{else}}/y{{end}}?q={{.q}}\">{{range .l}}<i>{{.}}</i>{{end}}",
                Value(Map{{"a", true}, {"q", "a b"}, {"l", List{"<1>", "2"}}}));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "<a href=\"/x?q=a%20b\"><i>&lt;1&gt;</i><i>2</i>");
}

// An attribute may be present or absent as long as both ways end between attributes. The space
// inside {{if .b}}selected {{end}} matters: it ends the name within the branch. Without it the
// following "value" could go on with "selected", which is refused at load. After "checked" no
// space is needed, since > ends the name on either path.
TEST(Escaping, AttributesInsideBranches) {
  auto o = RenderOne(
      "<input type=\"checkbox\" {{if .a}}checked{{end}}><option {{if .b}}selected {{end}}"
      "value=\"1\"><p class=\"x{{if .a}} y{{end}}\" {{if .a}}title=\"{{.t}}\"{{end}}>{{.t}}",
      Value(Map{{"a", true}, {"b", false}, {"t", "<>"}}));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out,
            "<input type=\"checkbox\" checked><option value=\"1\"><p class=\"x y\" "
            "title=\"&lt;&gt;\">&lt;&gt;");
}

// The two links differ in where the space stands: in the first the branch ends its own attribute
// name, in the second the text after the branch does. Only the true branch is rendered, so the
// false one is covered by the load check alone.
TEST(Escaping, AttributeAfterABranchIsTypedByItsOwnName) {
  // Whether or not the branch wrote an attribute, href is a URL attribute.
  auto o = RenderOne("<a {{if .a}}x {{end}}href=\"{{.u}}\"><a{{if .a}} x{{end}} href=\"{{.u}}\">",
                     Value(Map{{"a", true}, {"u", "javascript:alert(1)"}}));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "<a x href=\"#ZgotmplZ\"><a x href=\"#ZgotmplZ\">");
}

// The quotes around a in the result are the proof: had the element been taken for "scr", the value
// would be escaped as HTML text and come out bare. An {{if}} at the same place is refused, as
// branch_extends_tag_name shows, because there the name depends on the data.
TEST(Escaping, TagNameSplitByACommentIsOneName) {
  // "<scr" and "ipt>" around a comment are one script element.
  auto o = RenderOne("<scr{{/* cut */}}ipt>var x = {{.}};</script>", Value("a"));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "<script>var x = \"a\";</script>");
}

// The branch begins with a space, and so does the text after it, so the name "a" has ended on both
// paths. In the second tag the attribute's name is itself a value; under it, .u is escaped as
// ordinary attribute text, so javascript:x is kept under title but replaced under href.
TEST(Escaping, BranchesInsideATagAfterItsName) {
  auto o = RenderOne("<a{{if .a}} class=\"x\"{{end}} href=\"{{.u}}\"><p {{.n}}=\"{{.u}}\">",
                     Value(Map{{"a", true}, {"u", "javascript:x"}, {"n", "title"}}));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "<a class=\"x\" href=\"#ZgotmplZ\"><p title=\"javascript:x\">");
}

// The rule that a template ends in HTML text holds for the page, not for a template it calls. The
// context in which "open" ends is carried back to the caller, whose "> then closes the attribute
// and the tag.
TEST(Escaping, DefinedTemplateMayOpenWhatItsCallerCloses) {
  // "open" ends inside an attribute; that is fine where it is called.
  auto o = RenderOne("{{define \"open\"}}<a href=\"{{.}}{{end}}{{template \"open\" .}}\">x</a>",
                     Value("javascript:x"));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "<a href=\"#ZgotmplZ\">x</a>");
}

// The one {{.}} in "v" needs three different escapers in a single render: URL, HTML text and JS
// value. An escaper fixed once for the definition would be wrong in at least two of the three
// places.
TEST(Escaping, CalledTemplateTakesCallersContext) {
  // The same helper escapes for each place it is called from.
  auto o = RenderOne(
      "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>"
      "<script>var x = {{template \"v\" .}};</script>",
      Value("javascript:<x>"));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out,
            "<a href=\"#ZgotmplZ\">javascript:&lt;x&gt;</a><script>var x = "
            "\"javascript:\\u003cx\\u003e\";</script>");
}

// Every escaper and quoting has one text escaper, picked once per action;
// a text reaches it the same way whether it is owned, borrowed or printed
// from a value, and the looked-up form writes the same bytes.
TEST(TextEscapers, SameBytesOnEveryPath) {
  using detail::Delim;
  using detail::EscKind;
  // Covers empty text, bytes special to one context or another, allowed and refused URL schemes, a
  // malformed percent escape (%zz), multi-byte characters and invalid UTF-8. The text with a NUL
  // needs its length, or the view would stop after "nul".
  const std::string_view inputs[] = {
      "",
      "plain",
      "&<>\"'+`= \t\n\r\f\v",
      std::string_view("nul\0byte", 8),
      "javascript:alert(1)",
      "JavaScript:x",
      "mailto:a@b.c",
      "http://x.y/a b?c=d&e=f+g#h",
      "/path/%2F%zz/é?ü=1",
      "a/b:c",
      "Статья «C++ & Go» — <шаблоны> и \"кэш\"",
      "\xff\xfe broken utf-8",
  };
  int escapers = 0;
  // Walks the enumerators by number, so their values must be contiguous, with kDrop first and
  // kCssStr last. A kind placed after kCssStr is not tested until this bound moves.
  for (int k = static_cast<int>(EscKind::kDrop); k <= static_cast<int>(EscKind::kCssStr); ++k) {
    for (Delim d : {Delim::kNone, Delim::kDouble, Delim::kSingle, Delim::kSpace}) {
      detail::Escaper e{static_cast<EscKind>(k), d};
      detail::TextEscaper w = detail::TextEscaperFor(e);
      // Every pairing must have an escaper, whether or not a template can produce it. This has to
      // stop the test, since w is called below.
      ASSERT_NE(w, nullptr) << "escaper " << k << " delim " << static_cast<int>(d);
      ++escapers;
      for (std::string_view in : inputs) {
        // The outputs start with "pre" to show that each path appends and leaves what was already
        // in the string alone.
        std::string direct = "pre", owned = "pre", borrowed = "pre", looked_up = "pre";
        {
          // Each Sink has a block of its own and is gone before its string is compared, so the
          // test does not depend on when a Sink hands over its bytes.
          detail::Sink sink(direct);
          w(sink, in);
        }
        {
          detail::Sink sink(owned);
          detail::WriteValue(sink, e, w, Value(std::string(in)));
        }
        {
          // The borrowed text points into string literals, which outlive the Value.
          detail::Sink sink(borrowed);
          detail::WriteValue(sink, e, w, Value::Borrow(in));
        }
        // This form is given no escaper function and no Sink; it finds the function from the kind
        // and delimiter itself.
        detail::EscapeText(looked_up, e, in);
        EXPECT_EQ(owned, direct) << "escaper " << k << " delim " << static_cast<int>(d) << " input "
                                 << in;
        EXPECT_EQ(borrowed, direct) << "escaper " << k << " delim " << static_cast<int>(d);
        EXPECT_EQ(looked_up, direct) << "escaper " << k << " delim " << static_cast<int>(d);
      }
    }
  }
  // 14 kinds with 4 delimiters each make 56. An enumerator added inside the range changes the
  // count and fails here, as a reminder to look at this test.
  EXPECT_EQ(escapers, 14 * 4);
}

// The HTML text escaper reads 16 bytes at a time and copies short runs in
// one block, the URL escapers read four bytes at a time: every length, with
// a byte to replace at every place, must come out as a byte-by-byte escape
// would write it, and read nothing past the text (each text has an
// allocation of its own exact size, for the address sanitizer).
TEST(TextEscapers, AgreeWithByteByByteEverywhere) {
  // The escaper of markup written by hand, byte by byte, and + (which the
  // engine replaces too).
  auto html = [](std::string_view s) {
    // Handing over single bytes, even the parts of a multi-byte character, works only because
    // text::EscapeHtml passes bytes above ASCII through unchanged. It also lets the loop below cut
    // a character in half.
    std::string out;
    for (const char& c : s) out += c == '+' ? "&#43;" : text::EscapeHtml(std::string_view(&c, 1));
    return out;
  };
  // A URL path in a quoted attribute: reserved characters and escapes
  // kept, & and + as references, the rest percent-encoded.
  auto url = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      // isalnum is undefined for negative values, which bytes above 0x7F have where char is
      // signed. In the default C locale it accepts ASCII letters and digits only, so those bytes
      // end up percent-encoded.
      unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u) ||
          std::string_view("-._~!#$*,/:;=?@[]%").find(c) != std::string_view::npos) {
        out += c;
      } else if (c == '&') {
        out += "&amp;";
      } else if (c == '+') {
        out += "&#43;";
      } else {
        // Two uppercase digits, padded with zero: a space, 32, gives %20 and a newline would give
        // %0A.
        out += fmt::format("%{:02X}", u);
      }
    }
    return out;
  };
  // Pairs an escaper with its byte-by-byte model. The unary + in the rows turns a lambda without
  // captures into the plain function pointer stored here. The first byte is one that must be
  // replaced; in the HTML row the second is a NUL, which both sides must write alike.
  struct {
    detail::TextEscaper escaper;
    std::string (*by_byte)(std::string_view);
    std::string_view text;
    char first, second;  // replaced at every place, and at a few
  } cases[] = {
      {detail::HtmlEscapeText, +html, "Ёжик в тумане: a quick brown fox, 0123456789 и ещё немного",
       '<', '\0'},
      {detail::UrlNormalizeInAttr, +url, "/articles/go-context-cancel/2024/03?page=2#top;x=y", '+',
       ' '},
  };
  for (const auto& c : cases) {
    // The bound is tied to the texts: len bytes are copied from each, and the URL text is exactly
    // 50 bytes long. Raising the bound needs longer texts, or the memcpy reads past them.
    for (std::size_t len = 0; len <= 50; ++len) {
      // The last step, at == len, replaces nothing at this place, so text without the first
      // special byte is tried at each length too.
      for (std::size_t at = 0; at <= len; ++at) {
        // Position 0 is the start of the text, 17 lies just inside the second block of 16, and len
        // means no second byte.
        for (std::size_t second : {std::size_t{0}, std::size_t{17}, len}) {
          auto buf = std::make_unique<char[]>(len);
          std::memcpy(buf.get(), c.text.data(), len);
          if (at < len) buf[at] = c.first;
          // Where both positions coincide the first byte stays, so the byte under test is not
          // overwritten.
          if (second < len && second != at) buf[second] = c.second;
          std::string_view in(buf.get(), len);
          std::string out = "pre";
          {
            detail::Sink sink(out);
            c.escaper(sink, in);
          }
          // Stops at the first mismatch, since one wrong block size could otherwise report
          // thousands of failures.
          ASSERT_EQ(out, "pre" + c.by_byte(in)) << "length " << len << " at " << at;
        }
      }
    }
  }
}

// A kept escape is the bytes the escaper of its form writes, for the very
// text it was made from only: not for a copy of the text at another
// address, nor a shorter view of it, nor in another form. The escapers of
// the contexts each form stands for, and of none.
TEST(KeptEscapes, HoldWhatTheirContextsEscaperWrites) {
  using detail::Delim;
  using detail::EscKind;
  // Ties an escaper to the form in which its output may be kept. Several contexts share a form
  // where their bytes agree, such as both quoted delimiters; the rows with kNone must not be
  // served from a kept escape.
  struct Context {
    detail::Escaper escaper;
    KeptEscape::Form form;
  } contexts[] = {
      {{EscKind::kHtml, Delim::kNone}, KeptEscape::kHtml},
      {{EscKind::kRcdata, Delim::kNone}, KeptEscape::kHtml},
      {{EscKind::kAttr, Delim::kDouble}, KeptEscape::kHtml},
      {{EscKind::kAttr, Delim::kSingle}, KeptEscape::kHtml},
      {{EscKind::kUrlPart, Delim::kDouble}, KeptEscape::kUrl},
      {{EscKind::kUrlPart, Delim::kSingle}, KeptEscape::kUrl},
      {{EscKind::kUrlStart, Delim::kDouble}, KeptEscape::kUrlStart},
      {{EscKind::kUrlStart, Delim::kSingle}, KeptEscape::kUrlStart},
      {{EscKind::kAttr, Delim::kSpace}, KeptEscape::kNone},
      {{EscKind::kUrlPart, Delim::kSpace}, KeptEscape::kNone},
      {{EscKind::kUrlStart, Delim::kNone}, KeptEscape::kNone},
      {{EscKind::kUrlQuery, Delim::kDouble}, KeptEscape::kNone},
      {{EscKind::kJsStr, Delim::kDouble}, KeptEscape::kNone},
      {{EscKind::kCssStr, Delim::kDouble}, KeptEscape::kNone},
  };
  // These stay in place for the whole test, which matters because a kept escape is recognised by
  // the address of its text.
  const std::string texts[] = {
      "",
      "plain",
      "a & b < c > d + e",
      "\"double\" and 'single'",
      "Заметка «о кэше» — №1",
      "/img/a b/обложка \"1\".webp",
      "https://example.test/x?y=1&z=2#f",
      "javascript:alert(1)",
      std::string("nul\0byte", 8),
  };
  for (const Context& c : contexts) {
    const detail::TextEscaper write = detail::TextEscaperFor(c.escaper);
    const int at = static_cast<int>(&c - contexts);
    // KeptFormOf sees only the function, not the kind or delimiter. An attribute delimited by
    // space must therefore have a different function from a quoted one, or both would get the same
    // form.
    ASSERT_EQ(detail::KeptFormOf(write), c.form) << "context " << at;
    if (c.form == KeptEscape::kNone) continue;
    for (const std::string& t : texts) {
      std::string want;
      detail::EscapeText(want, c.escaper, t);
      const KeptEscape kept(t, c.form);
      std::string_view got;
      ASSERT_TRUE(kept.Get(c.form, t, got)) << "context " << at << " text " << t;
      EXPECT_EQ(got, want) << "context " << at << " text " << t;
      // Same bytes at another address, so comparing contents would wrongly succeed. This holds for
      // the empty text as well: a length of zero is not enough for a match.
      const std::string copy = t;
      EXPECT_FALSE(kept.Get(c.form, copy, got)) << "a copy, context " << at << " text " << t;
      // substr(1) throws on an empty string, so there is no shorter view to try for it.
      if (!t.empty()) {
        EXPECT_FALSE(kept.Get(c.form, std::string_view(t).substr(1), got)) << t;
      }
      for (KeptEscape::Form other :
           {KeptEscape::kNone, KeptEscape::kHtml, KeptEscape::kUrl, KeptEscape::kUrlStart}) {
        if (other != c.form) {
          EXPECT_FALSE(kept.Get(other, t, got)) << at << " " << t;
        }
      }
    }
  }
  std::string_view got;
  // A default KeptEscape holds nothing, yet an empty view has a null address and length zero,
  // which unset fields could match by accident. With kNone even the form could agree, so the
  // lookup must refuse that form by itself.
  EXPECT_FALSE(KeptEscape().Get(KeptEscape::kHtml, {}, got));
  EXPECT_FALSE(KeptEscape().Get(KeptEscape::kNone, {}, got));
}

}  // namespace
}  // namespace platform::view
