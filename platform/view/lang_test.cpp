// The template language: data access, control structures, pipelines,
// built-in functions, and the errors of parsing and running.

#include <gtest/gtest.h>

#include "platform/view/engine.hpp"
#include "platform/view/testing/render_one.hpp"

namespace platform::view {
namespace {

using testing::RenderOne;

// Serves one field of each sort: a text lent from a member, an integer made on the spot and a
// shared list. A name it does not know gives false, which the render reports as "can't evaluate
// field Nope in record".
class Article : public Record {
 public:
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Title") {
      // Lends the member's text, so the value is good only while this Article lives.
      // ChainsThroughRecordsMadeOnTheFly depends on that.
      out = Value::Borrow(title_);
      return true;
    }
    if (name == "Views") {
      out = Value(42);
      return true;
    }
    if (name == "Tags") {
      out = Value(tags_);
      return true;
    }
    return false;
  }

 private:
  // The angle brackets make escaping visible: a template that prints the title has to give
  // &lt;1&gt;.
  std::string title_ = "Заметка <1>";
  std::shared_ptr<const List> tags_ = std::make_shared<const List>(List{"c++", "go"});
};

// The root value of nearly all the tests here. The keys "missing" and "rec" are left out on
// purpose of the cases that read them: an absent key counts as false and prints nothing. Changing
// a value shifts expected texts in many cases, for instance .n, which is 3 wherever it is printed.
Value Data() {
  Map m;
  m["s"] = "x<y";
  m["n"] = 3;
  m["f"] = 2.5;
  m["t"] = true;
  m["no"] = false;
  m["zero"] = 0;
  m["empty"] = "";
  m["nil"] = nullptr;
  m["l"] = List{"a", "b", "c"};
  m["nums"] = List{1, 2, 3};
  m["el"] = List{};
  // Given out of order, so that the range_map_key_order case, which expects "a1 b2 c3 ", shows the
  // loop going by key and not by insertion.
  m["m"] = Map{{"b", 2}, {"a", 1}, {"c", 3}};
  m["em"] = Map{};
  m["nest"] = Map{{"inner", Map{{"v", "deep"}}}};
  // Single-digit parts tell the two ways of printing apart: .when.Month gives 3, while the whole
  // time gives 2024-03-09 07:05:01 with zeros filled in.
  m["when"] = Time{2024, 3, 9, 7, 5, 1};
  m["article"] = std::make_shared<const Article>();
  m["html"] = Html{"<b>ok</b>"};
  // The second map has no "n" and the third has neither key. A loop that reused the text kept from
  // an earlier turn would print a stale 1 or b there, which repeated_map_values would catch.
  m["maps"] = List{Map{{"k", "a<"}, {"n", 1}}, Map{{"k", "b"}}, Map{}};
  return Value(std::move(m));
}

// The name becomes the last part of the test's name, so it must be unique within the table and
// made of characters that gtest accepts there.
struct Case {
  const char* name;
  const char* src;
  const char* want;
};

class Lang : public ::testing::TestWithParam<Case> {};

// The three checks are EXPECTs, so a failing case shows its errors and its output together, each
// with the template source beside it.
TEST_P(Lang, Renders) {
  const Case& c = GetParam();
  auto o = RenderOne(c.src, Data());
  EXPECT_EQ(o.load_error, "") << c.src;
  EXPECT_EQ(o.render_error, "") << c.src;
  EXPECT_EQ(o.out, c.want) << c.src;
}

// Some results need working out. Lengths and slices count bytes: len "ст" is 4, so slicing
// "статья" from there leaves "атья", and %.2s of "абв" keeps one two-byte letter. 2.25 lies
// exactly between two results for %.1f and goes to the even digit, 2.2. "and" yields its first
// false argument or else the last one, so "and 1 0 2" is 0 and "and 1 2" is 2. The "recursion"
// case reads an absent .rec and so stops at once; RecursionOverData covers real depth.
const Case kCases[] = {
    {"text", "plain text", "plain text"},
    {"dot_escaped", "{{.s}}", "x&lt;y"},
    {"chain", "{{.nest.inner.v}}", "deep"},
    {"missing_key_is_nothing", "[{{.missing}}]", "[]"},
    {"nil_prints_nothing", "[{{.nil}}][{{nil}}]", "[][]"},
    {"int_float_bool", "{{.n}} {{.f}} {{.t}} {{.no}}", "3 2.5 true false"},
    {"literals", "{{1}} {{-3}} {{0x10}} {{1.5}} {{true}} {{\"q\\\"\"}} {{`r\\n`}}",
     "1 -3 16 1.5 true q&#34; r\\n"},
    {"record_fields", "{{.article.Title}} {{.article.Views}} {{len .article.Tags}}",
     "Заметка &lt;1&gt; 42 2"},
    {"time_fields",
     "{{.when.Year}}-{{.when.Month}}-{{.when.Day}} {{.when.Hour}}:{{.when.Minute}}:"
     "{{.when.Second}}",
     "2024-3-9 7:5:1"},
    {"time_prints", "{{.when}}", "2024-03-09 07:05:01"},
    {"variable", "{{$x := .n}}{{$x}}", "3"},
    {"variable_assign", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"variable_copy_not_alias", "{{$x := \"a\"}}{{$y := $x}}{{$x = \"b\"}}{{$y}}{{$x}}", "ab"},
    {"dollar_is_root", "{{range .l}}{{$.n}}{{end}}", "333"},
    {"if_else", "{{if .t}}y{{else}}n{{end}}{{if .no}}y{{else}}n{{end}}", "yn"},
    {"else_if", "{{if .no}}A{{else if .zero}}B{{else if .n}}C{{else}}D{{end}}", "C"},
    {"falsy_values",
     "{{if .no}}1{{end}}{{if .zero}}2{{end}}{{if .empty}}3{{end}}{{if .el}}4{{end}}"
     "{{if .em}}5{{end}}{{if .nil}}6{{end}}{{if .missing}}7{{end}}",
     ""},
    {"truthy_values",
     "{{if .n}}1{{end}}{{if .f}}2{{end}}{{if .s}}3{{end}}{{if .l}}4{{end}}"
     "{{if .m}}5{{end}}{{if .article}}6{{end}}{{if .when}}7{{end}}",
     "1234567"},
    {"range_list", "{{range .l}}[{{.}}]{{end}}", "[a][b][c]"},
    {"range_index_value", "{{range $i, $v := .l}}{{$i}}={{$v}};{{end}}", "0=a;1=b;2=c;"},
    {"range_one_var", "{{range $v := .l}}{{$v}}{{end}}", "abc"},
    {"range_map_key_order", "{{range $k, $v := .m}}{{$k}}{{$v}} {{end}}", "a1 b2 c3 "},
    {"range_else", "{{range .el}}x{{else}}empty{{end}}{{range .nil}}x{{else}}none{{end}}",
     "emptynone"},
    {"range_record_list", "{{range .article.Tags}}#{{.}}{{end}}", "#c&#43;&#43;#go"},
    // a value written again from the same map is the same bytes, in each
    // turn of a loop its own
    {"repeated_map_values",
     "{{.s}}{{.n}}{{.s}}{{.n}}[{{.missing}}{{.missing}}]{{range .maps}}"
     "{{.k}}{{.n}}<i title=\"{{.k}}\">{{.k}}{{.n}}</i>;{{end}}",
     "x&lt;y3x&lt;y3[]a&lt;1<i title=\"a&lt;\">a&lt;1</i>;b<i title=\"b\">b</i>;<i "
     "title=\"\"></i>;"},
    {"with", "{{with .nest.inner}}{{.v}}{{end}}{{with .missing}}x{{else}}none{{end}}", "deepnone"},
    // text on either side of the places a branch or a loop jumps to
    {"text_around_jumps",
     "a{{if .t}}b{{.n}}c{{end}}d{{.n}}e{{if .no}}f{{.n}}{{end}}g{{.n}}"
     "|{{if .no}}h{{else}}i{{.n}}j{{end}}k{{.n}}",
     "ab3cd3eg3|i3jk3"},
    {"text_around_loops",
     "({{range .l}}[{{.}}]{{else}}e{{.n}}{{end}}){{.n}}({{range .el}}x{{else}}e{{.n}}{{end}})"
     "{{with .nest}}w{{.inner.v}}{{end}}!{{.n}}",
     "([a][b][c])3(e3)wdeep!3"},
    {"nested_loops_restore_dot",
     "{{range $i, $v := .nums}}{{range $.l}}{{$i}}{{.}}{{end}};{{with $.nest}}{{$v}}{{end}}"
     "{{.}}{{end}}",
     "0a0b0c;111a1b1c;222a2b2c;33"},
    {"with_var", "{{with $x := .n}}{{$x}}{{.}}{{end}}", "33"},
    {"trim_markers", "a  {{- .n -}}  b\n{{- \"c\" }}", "a3bc"},
    {"comment", "a{{/* not here */}}b{{- /* trimmed */ -}}  c", "abc"},
    {"pipeline", "{{.n | printf \"%d!\"}} {{\"a\" | print \"b\"}}", "3! ba"},
    {"parens", "{{len (index .l 0)}} {{(index .nest \"inner\").v}}", "1 deep"},
    {"and_or_values", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 false}}",
     "0 2 x false"},
    {"and_or_short_circuit", "{{and false (index .l 99)}} {{or true (index .l 99)}}", "false true"},
    {"not_len", "{{not 0}} {{not .s}} {{len .s}} {{len .l}} {{len .m}}", "true false 3 3 3"},
    {"index",
     "{{index .l 1}} {{index .m \"c\"}} [{{index .m \"zz\"}}] {{index .nest \"inner\" \"v\"}}",
     "b 3 [] deep"},
    {"compare",
     "{{eq 1 1}} {{eq 1 2 3 1}} {{ne \"a\" \"b\"}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} "
     "{{ge \"b\" \"a\"}} {{eq .nil nil}} {{eq .t true}}",
     "true true true true true true true true true"},
    {"slice", "{{slice .s}}|{{slice .s 1}}|{{slice .s 1 2}}|{{slice \"статья\" (len \"ст\")}}",
     "x&lt;y|&lt;y|&lt;|атья"},
    {"print", "{{print 1 2}} {{print \"a\" 1 \"b\"}} {{print .l}} {{print .m}}",
     "1 2 a1b [a b c] map[a:1 b:2 c:3]"},
    {"printf",
     "{{printf \"%05d|%-4s|%x|%q|%t|%v|%.1f|%s|%%\" 42 \"ab\" 255 \"q\" true .l 2.25 "
     ".n}}",
     "00042|ab  |ff|&#34;q&#34;|true|[a b c]|2.2|3|%"},
    {"printf_huge_width",
     "{{printf \"%99999999d|%.99999999f|%2000000s|%d\" 1 2.0 \"x\" 4}} "
     "{{len (printf \"%1000000d\" 3)}}",
     "%!(BADWIDTH)|%!(BADPREC)|%!(BADWIDTH)|4 1000000"},
    {"printf_wrong_kind", "{{printf \"%d|%t|%z\" \"x\" 1 2}}",
     "%!d(text=x)|%!t(integer=1)|%!z(integer=2)"},
    {"printf_more_verbs",
     "{{printf \"%c|%c|%X|%e|%g|%F|%.2s|%x\" 1046 -1 \"ab\" 1.5 2.5 3 \"абв\" 10}}",
     "Ж|\xEF\xBF\xBD|6162|1.500000e&#43;00|2.5|3.000000|а|a"},
    {"printf_missing_extra", "{{printf \"%d %d\" 1}}|{{printf \"x\" 1}}",
     "1 %!d(MISSING)|x%!(EXTRA integer=1)"},
    {"define_template", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" 5}}{{template \"x\"}}",
     "[5][]"},
    {"template_own_variables",
     "{{define \"v\"}}{{$a := 2}}{{$a}}{{end}}{{$a := 1}}{{template \"v\"}}{{$a}}", "21"},
    {"block", "{{block \"b\" .n}}default {{.}}{{end}}", "default 3"},
    {"recursion",
     "{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (index . 1)}}{{end}}{{end}}"
     "{{template \"r\" .rec}}",
     ""},
    {"html_in_text", "{{.html}}", "<b>ok</b>"},
    // Small templates without variables run inside their callers: each
    // keeps its own dot, branches, loops and withs, and the caller's dot
    // is back after it.
    {"called_with_dot_nothing_and_variables",
     "{{define \"p\"}}[{{if .}}{{.}}{{else}}-{{end}}]{{end}}"
     "{{range $i, $v := .l}}{{template \"p\" .}}{{template \"p\"}}{{template \"p\" $i}}{{.}}"
     "{{end}}",
     "[a][-][-]a[b][-][1]b[c][-][2]c"},
    {"called_with_the_range_item",
     "{{define \"p\"}}[{{.}}]{{end}}{{range $v := .l}}{{template \"p\" $v}}{{end}}"
     "{{range $i, $v := .nums}} {{template \"p\" $i}}{{template \"p\" $v}}{{end}}",
     "[a][b][c] [0][1] [1][2] [2][3]"},
    {"called_within_called",
     "{{define \"in\"}}{{range .}}({{.}}){{else}}none{{end}}{{end}}"
     "{{define \"out\"}}{{with .nums}}{{template \"in\" .}}{{end}}|{{template \"in\" .l}}|"
     "{{template \"in\" .el}}{{end}}"
     "{{template \"out\" .}}{{.s}}",
     "(1)(2)(3)|(a)(b)(c)|nonex&lt;y"},
    {"called_template_reading_dollar",
     "{{define \"d\"}}{{$}}{{.}}{{end}}{{template \"d\" .n}}{{.s}}", "33x&lt;y"},
};

// The prefix makes this suite "Cases/Lang", so it stays apart from the plain TESTs below, whose
// suite is "Lang" and which do not use the parameterised fixture.
INSTANTIATE_TEST_SUITE_P(Cases, Lang, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lang, RecursionOverData) {
  // Each list holds a number and, except for the innermost, the next list. The template prints
  // element 0 and calls itself on element 1 only if the length is above 1, so {3} ends the
  // recursion before an index out of range could arise.
  Value rec = List{1, List{2, List{3}}};
  Map m;
  m["rec"] = rec;
  auto o = RenderOne(
      "{{define \"r\"}}({{index . 0}}{{if gt (len .) 1}}{{template \"r\" (index . 1)}}{{end}})"
      "{{end}}{{template \"r\" .rec}}",
      Value(std::move(m)));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.render_error, "");
  EXPECT_EQ(o.out, "(1(2(3)))");
}

// Calls with dot as the argument run in the caller's loop until the
// runner's stacks are full, then in frames of their own: 50 levels cross
// both, and every level must see its own dot and come back to its caller.
TEST(Lang, DeepCallsWithDotAsTheArgument) {
  // Data and expected text grow together from the inside out: {50} with "(50)", then {49, {50}}
  // with "(49(50))", down to 1 on the outside. Fifty levels stay well below the depth limit of
  // 200.
  Value rec = List{50};
  std::string want = "(50)";
  for (int i = 49; i >= 1; --i) {
    rec = List{i, rec};
    want = std::string("(").append(std::to_string(i)).append(want).append(")");
  }
  Map m;
  m["rec"] = rec;
  // The "with" makes the inner list the dot, so that the call can pass a plain dot instead of a
  // computed argument. The closing parenthesis is written after the call returns, so a level that
  // resumed at the wrong step would show in the output.
  auto o = RenderOne(
      "{{define \"r\"}}({{index . 0}}{{if gt (len .) 1}}{{with index . 1}}{{template \"r\" .}}"
      "{{end}}{{end}}){{end}}{{template \"r\" .rec}}",
      Value(std::move(m)));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.render_error, "");
  EXPECT_EQ(o.out, want);
}

TEST(Lang, UserFunctionsAndBorrowedArguments) {
  auto setup = [](Engine& e) {
    // Reads a[0] without looking at the count, so each template that uses echo has to pass it at
    // least one argument.
    e.AddFunc("echo", [](std::span<const Value> a) -> Result<Value> { return a[0]; });
    e.AddFunc("boom",
              [](std::span<const Value>) -> Result<Value> { return Fail(Error("it broke")); });
  };
  // echo hands back a text it was lent from a temporary: it must still print.
  auto o = RenderOne("{{echo (print \"tmp\" 1)}} {{print \"p\" 2 | echo}}", Data(), setup);
  EXPECT_EQ(o.render_error, "");
  EXPECT_EQ(o.out, "tmp1 p2");
  // The failing action sits on the second line, and the error must say t:2. The function's own
  // message, "it broke", comes last, after the name of the function that was called.
  o = RenderOne("a\n{{boom}}", Data(), setup);
  EXPECT_EQ(o.render_error, "template: t:2: error calling boom: it broke");
  // The line of text ahead of the failing action must not appear either: a failed render yields no
  // partial output.
  EXPECT_EQ(o.out, "");
}

// A record whose text field is made on each read: a function may hand back
// a text lent from it, which must outlive the read.
class Owner : public Record {
 public:
  bool Field(std::string_view name, Value& out) const override {
    if (name != "Name") return false;
    // The value owns this string, and nothing else does. A view of it, such as the one "lend"
    // returns, lasts only as long as the value that was read, so the caller has to keep that value
    // until the text is written.
    out = Value(std::string("своё <имя>"));
    return true;
  }
};

// Covers calls whose arguments are fields, variables, literals or lengths, and checks that they
// give the same values and the same error texts as other calls would, including for texts lent by
// a function.
TEST(Lang, FunctionsOfPlainOperandsAndLengths) {
  auto setup = [](Engine& e) {
    e.AddFunc("echo", [](std::span<const Value> a) -> Result<Value> { return a[0]; });
    // Returns a view of its argument's text and not a copy, which puts the burden of keeping the
    // argument alive on the evaluator. It is tried on a text made per read, on a record's member
    // and on a map's value.
    e.AddFunc("lend", [](std::span<const Value> a) -> Result<Value> {
      return Value::Borrow(a[0].as_text());
    });
    // Reports how many arguments arrived, so that calls with none, four and five can be told apart
    // by their output alone.
    e.AddFunc("count", [](std::span<const Value> a) -> Result<Value> {
      return Value(static_cast<std::int64_t>(a.size()));
    });
  };
  Value data = Data();
  Map m = data.as_map();
  // Added to this test's own copy of the map; Data() builds a new one on each call, so no other
  // test sees "owner".
  m["owner"] = std::make_shared<const Owner>();
  data = Value(std::move(m));
  // A case expects either an output or an error, and the other is empty. In the failing ones the
  // fault lies in the argument, so the message names len or the field and not echo. For "if echo
  // (len .el)" the list is empty, echo hands back 0, and 0 selects the else branch.
  struct {
    const char* src;
    const char* out;
    const char* err;
  } cases[] = {
      {"{{echo (len .s)}} {{echo (len .l)}} {{echo (len .m)}} {{echo (len .html)}}", "3 3 3 9", ""},
      {"{{echo .s .n}}|{{echo $.n}}|{{echo 7}}|{{echo .nest.inner.v}}", "x&lt;y|3|7|deep", ""},
      {"{{lend .owner.Name}}|{{lend .article.Title}}|{{lend .s}}",
       "своё &lt;имя&gt;|Заметка &lt;1&gt;|x&lt;y", ""},
      {"{{count 1 2 3 4}} {{count 1 2 3 4 5}} {{count}}", "4 5 0", ""},
      {"{{if echo (len .el)}}full{{else}}empty{{end}}", "empty", ""},
      {"{{echo (len .n)}}", "", "template: t:1: error calling len: len of integer"},
      {"{{echo (len .article)}}", "", "template: t:1: error calling len: len of record"},
      {"{{echo .s.x}}", "", "template: t:1: can't evaluate field x in text"},
  };
  for (const auto& c : cases) {
    auto o = RenderOne(c.src, data, setup);
    EXPECT_EQ(o.render_error, c.err) << c.src;
    EXPECT_EQ(o.out, c.out) << c.src;
  }
}

// How often each form of "odd" was called.
int odd_general_calls = 0;
// Globals, so that the lambdas can count without capturing anything. IntegerFormsOfFunctions sets
// both to zero ahead of each case.
int odd_int_calls = 0;

// Checks the route as well as the result: the output alone could not show whether a condition used
// the integer form or the general function, since both answer alike.
TEST(Lang, IntegerFormsOfFunctions) {
  auto setup = [](Engine& e) {
    e.AddFunc(
        "odd",
        [](std::span<const Value> a) -> Result<Value> {
          // Counted before the arguments are checked, so a refused call counts too: "odd 1 2"
          // expects one general call along with its error.
          ++odd_general_calls;
          if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) {
            return Fail(Error("odd takes one integer"));
          }
          return Value(a[0].as_int() % 2 != 0);
        },
        IntTest{1, [](const std::int64_t* a) {
                  // Takes a[0] as it comes, with no check of count or kind. The runner must have
                  // made sure of one integer before it calls this form.
                  ++odd_int_calls;
                  // Compared with 0 and not with 1, because the remainder of a negative odd number
                  // is -1 in C++. The general form uses the same expression, and the two have to
                  // stay in step.
                  return a[0] % 2 != 0;
                }});
  };
  // The counts are those of the fast mode. In the first case the indexes 0, 1 and 2 make three
  // integer calls, and only index 1 is odd, which prints the second number, 2. In the second, 3, 4
  // and the lengths 3, 3, 3 and 0 make six calls and leave "acde". Where "len .n" fails, odd is
  // not reached, so both counts stay 0.
  struct {
    const char* src;
    const char* out;
    const char* err;
    int int_calls;
    int general_calls;
  } cases[] = {
      // Integers, variables, literals and lengths of texts, lists and maps
      // go to the integer form.
      {"{{range $i, $x := .nums}}{{if odd $i}}{{$x}}{{end}}{{end}}", "2", "", 3, 0},
      {"{{if odd .n}}a{{end}}{{if odd 4}}b{{end}}{{if odd (len .l)}}c{{end}}"
       "{{if odd (len .s)}}d{{end}}{{if odd (len $.m)}}e{{end}}{{if odd (len .el)}}f{{end}}",
       "acde", "", 6, 0},
      {"{{with .n}}{{if odd .}}dot{{end}}{{end}}", "dot", "", 1, 0},
      // Anything else goes to the function itself, which says what is wrong.
      {"{{if odd .s}}x{{end}}", "", "template: t:1: error calling odd: odd takes one integer", 0,
       1},
      {"{{if odd 1 2}}x{{end}}", "", "template: t:1: error calling odd: odd takes one integer", 0,
       1},
      {"{{if odd (len .n)}}x{{end}}", "", "template: t:1: error calling len: len of integer", 0, 0},
      {"{{if odd .missing}}x{{end}}", "", "template: t:1: error calling odd: odd takes one integer",
       0, 1},
      // Outside a condition the function itself is called.
      {"{{odd 3}}", "true", "", 0, 1},
      {"{{if not (odd 3)}}x{{else}}y{{end}}", "y", "", 0, 1},
  };
  for (const auto& c : cases) {
    // Has to happen in each turn, since the expected counts are per case and not running totals.
    odd_general_calls = odd_int_calls = 0;
    // Names the compile mode outright, because the counts hold for the fast steps only.
    auto o = testing::RenderIn(CompileMode::kFast, c.src, Data(), setup);
    EXPECT_EQ(o.render_error, c.err) << c.src;
    EXPECT_EQ(o.out, c.out) << c.src;
    // The counters are read before the general render below, which calls the general function
    // itself and would change them.
    EXPECT_EQ(odd_int_calls, c.int_calls) << c.src;
    EXPECT_EQ(odd_general_calls, c.general_calls) << c.src;
    // The general steps call the function itself, with the same outcome.
    auto general = testing::RenderIn(CompileMode::kGeneral, c.src, Data(), setup);
    // Only the error and the output are compared here: which form gets called may differ between
    // the modes, what the template produces may not.
    EXPECT_EQ(general.render_error, c.err) << c.src;
    EXPECT_EQ(general.out, c.out) << c.src;
  }
}

// A record whose field is a record made on the fly: a chain through it must
// keep the made record alive while the texts it lent are written.
class Maker : public Record {
 public:
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Made") {
      // A new Article on each read, which the map and the Maker do not hold on to. Once the last
      // reference to it goes, the title it lent is gone as well.
      out = Value(std::make_shared<const Article>());
      return true;
    }
    return false;
  }
};

// The same made record is reached in four ways: written directly, through a variable that outlives
// the action, as the dot of a "with", and as the owner of a list being ranged over. Each has to
// keep alive what it reads from until its last use.
TEST(Lang, ChainsThroughRecordsMadeOnTheFly) {
  Map m;
  m["maker"] = std::make_shared<const Maker>();
  auto o = RenderOne(
      "{{.maker.Made.Title}}|{{$t := .maker.Made.Title}}{{$t}}|{{with "
      ".maker.Made}}{{.Title}}{{end}}"
      "|{{range .maker.Made.Tags}}{{.}}{{end}}",
      Value(std::move(m)));
  EXPECT_EQ(o.render_error, "");
  EXPECT_EQ(o.out, "Заметка &lt;1&gt;|Заметка &lt;1&gt;|Заметка &lt;1&gt;|c&#43;&#43;go");
}

TEST(Lang, RangeOverAVariableReassignedInside) {
  auto setup = [](Engine& e) {
    // Builds the list inside the function, so the template variable it is assigned to is its one
    // holder. A list from Data() would stay alive through the root map and prove nothing.
    e.AddFunc("mklist", [](std::span<const Value>) -> Result<Value> {
      return Value(List{"x", "y"});
    });
    e.AddFunc("mkmap", [](std::span<const Value>) -> Result<Value> {
      return Value(Map{{"k", "v"}, {"l", "w"}});
    });
  };
  // The variable owns the only copy; assigning it must not free the
  // collection the loop is walking.
  auto o = RenderOne(
      "{{$l := mklist}}{{range $l}}{{$l = 0}}{{.}}{{end}}{{$l}}"
      "{{$m := mkmap}}{{range $m}}{{$m = 1}}{{.}}{{end}}{{$m}}",
      Data(), setup);
  EXPECT_EQ(o.render_error, "");
  // Both items still appear although the variable is overwritten in the first turn, and the
  // variable prints its new value after the loop: "xy" then 0 for the list, "vw" then 1 for the
  // map, whose keys k and l come in order.
  EXPECT_EQ(o.out, "xy0vw1");
}

// The first "with" finds nothing, so the chained one runs with .n as its dot and prints b3. One
// {{end}} closes the whole chain.
TEST(Lang, ElseWith) {
  auto o = RenderOne("{{with .missing}}a{{else with .n}}b{{.}}{{else}}c{{end}}", Data());
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.out, "b3");
}

// Serves both error suites: RunError compares "want" with the render error, ParseError with the
// load error.
struct ErrCase {
  const char* name;  // the case's part of the test name
  const char* src;
  const char* want;  // the error's exact text
};

class RunError : public ::testing::TestWithParam<ErrCase> {};

// The empty load error is part of the contract: an unknown function or a missing template does not
// stop a text from loading and is reported when the render reaches it.
TEST_P(RunError, NamesTemplateAndLine) {
  auto o = RenderOne(GetParam().src, Data());
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.render_error, GetParam().want);
  EXPECT_EQ(o.out, "") << "a failed render leaves the output as it was";
}

// Errors of running give the template's name and a line but no column. The name is that of the
// template in which the fault occurred, not of the one rendered first: a fault two calls down says
// b:3, and one after a call has returned says t:2 again, so the position must be restored on
// return. "slice .s 2 9" fails because "x<y" has three bytes. The depth error names the template
// being called and carries no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunError,
    ::testing::Values(
        ErrCase{"UnknownFunction", "{{nofunc 1}}",
                "template: t:1: function \"nofunc\" not defined"},
        ErrCase{"LenOfIntegerOnLineThree", "x\n\n{{len 3}}",
                "template: t:3: error calling len: len of integer"},
        ErrCase{"FieldOfText", "{{.s.b}}", "template: t:1: can't evaluate field b in text"},
        ErrCase{"FieldOfNil", "{{.nil.b}}", "template: t:1: can't evaluate field b in nil"},
        ErrCase{"UnknownRecordField", "{{.article.Nope}}",
                "template: t:1: can't evaluate field Nope in record"},
        ErrCase{"IndexOutOfRange", "{{index .l 5}}",
                "template: t:1: error calling index: index out of range: 5"},
        ErrCase{"SliceOutOfRange", "{{slice .s 2 9}}",
                "template: t:1: error calling slice: index out of range: 2:9"},
        ErrCase{"SliceOfInteger", "{{slice .n 0}}",
                "template: t:1: error calling slice: can't slice item of type integer"},
        ErrCase{"CompareIntegerWithText", "{{lt 1 \"a\"}}",
                "template: t:1: error calling lt: incompatible types for comparison: integer and "
                "text"},
        ErrCase{"NotWithoutArgument", "{{not}}",
                "template: t:1: wrong number of arguments for not: want 1 got 0"},
        ErrCase{"ArgumentToNonFunction", "{{.n 1}}",
                "template: t:1: can't give an argument to a non-function"},
        ErrCase{"RangeOverText", "{{range .s}}{{end}}",
                "template: t:1: range can't iterate over text"},
        ErrCase{"RangeOverInteger", "{{range .n}}{{end}}",
                "template: t:1: range can't iterate over integer"},
        ErrCase{"NoSuchTemplate", "{{template \"nope\"}}",
                "template: t:1: no such template \"nope\""},
        ErrCase{"LineInsideDefine", "{{define \"d\"}}\n{{len 1}}{{end}}{{template \"d\"}}",
                "template: d:2: error calling len: len of integer"},
        ErrCase{"LineInsideNestedTemplate",
                "{{define \"a\"}}{{template \"b\" .}}{{end}}{{define \"b\"}}\n\n{{.s.b}}{{end}}"
                "{{template \"a\" .}}",
                "template: b:3: can't evaluate field b in text"},
        ErrCase{"LineAfterTemplateCall", "{{define \"b\"}}x{{end}}{{template \"b\"}}\n{{.s.b}}",
                "template: t:2: can't evaluate field b in text"},
        ErrCase{"TemplateDepthExceeded",
                "{{define \"loop\"}}{{template \"loop\"}}{{end}}{{template \"loop\"}}",
                "template: loop: exceeded maximum template depth (200)"}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseError : public ::testing::TestWithParam<ErrCase> {};

// Parse errors name the file, t.html, with line and column, where errors of running name the
// template, t.
TEST_P(ParseError, NamesFileLineAndColumn) {
  auto o = RenderOne(GetParam().src, Data());
  EXPECT_EQ(o.load_error, GetParam().want);
  // A text that fails to parse leaves no template behind, so rendering it afterwards reports that
  // t does not exist and does not repeat the parse error.
  EXPECT_EQ(o.render_error, "render: template t does not exist");
}

// Columns start at 1 and count characters, not bytes: in UnclosedComment the two-byte é takes one
// column, so the comment opens at 2. Where something is missing, the column is the place it was
// expected: {{if}} gives 5, just after the keyword, and the seven characters of "ab {{.a" give 8,
// the end of the text. For an undefined variable it is the name itself, after the braces and any
// space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseError,
    ::testing::Values(
        ErrCase{"UnclosedAction", "ab {{.a", "template: t.html:1:8: unclosed action"},
        ErrCase{"UnexpectedEof", "{{if .a}}x", "template: t.html:1:11: unexpected EOF in input"},
        ErrCase{"UnexpectedEnd", "x\n {{end}}", "template: t.html:2:4: unexpected {{end}}"},
        ErrCase{"UndefinedVariable", "x\n  {{ $y }}",
                "template: t.html:2:6: undefined variable \"$y\""},
        ErrCase{"VariableOutOfScope", "{{if 1}}{{$v := 1}}{{end}}{{$v}}",
                "template: t.html:1:29: undefined variable \"$v\""},
        ErrCase{"UnterminatedString", "{{\"abc}}",
                "template: t.html:1:3: unterminated quoted string"},
        ErrCase{"UnclosedComment", "é{{/* x }}", "template: t.html:1:2: unclosed comment"},
        ErrCase{"UnclosedParenthesis", "{{(1}}",
                "template: t.html:1:5: unexpected \"}}\" in parenthesized pipeline"},
        ErrCase{"UnexpectedElse", "{{else}}", "template: t.html:1:3: unexpected {{else}}"},
        ErrCase{"TemplateNameNotString", "{{template .x}}",
                "template: t.html:1:12: unexpected \"x\" in template clause"},
        ErrCase{"BadNumber", "{{1x}}", "template: t.html:1:3: bad number syntax: \"1x\""},
        ErrCase{"IfWithoutValue", "{{if}}{{end}}", "template: t.html:1:5: missing value for if"},
        ErrCase{"RangeWithoutValue", "{{range}}{{end}}",
                "template: t.html:1:8: missing value for range"},
        ErrCase{"DefineNotAtTopLevel", "{{with .a}}{{define \"x\"}}{{end}}{{end}}",
                "template: t.html:1:14: define not at top level"},
        ErrCase{"StrayBrace", "{{.a}.b}}",
                "template: t.html:1:5: unexpected character \"}\" in action"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unbounded nesting in a template could exhaust the parser's stack, so it must come back as an
// ordinary load error. Parentheses and control blocks are both tried, as each nests in its own
// way.
TEST(ParseError, DeepNestingIsRefused) {
  std::string parens = "{{" + std::string(600, '(') + "1" + std::string(600, ')') + "}}";
  // Two braces come before the parentheses, so column 503 is the 501st of them: 500 levels pass
  // and the next one is refused.
  EXPECT_EQ(RenderOne(parens).load_error, "template: t.html:1:503: nesting too deep");
  std::string ifs;
  for (int i = 0; i < 600; ++i) ifs += "{{if 1}}";
  for (int i = 0; i < 600; ++i) ifs += "{{end}}";
  // Each {{if 1}} is eight characters long, so 500 of them fill 4000 columns and the 501st starts
  // at 4001, the same limit as for parentheses.
  EXPECT_EQ(RenderOne(ifs).load_error, "template: t.html:1:4001: nesting too deep");
  // Guards the other side of the limit: 400 levels must still parse, and the parentheses leave the
  // value as it is.
  std::string ok = "{{" + std::string(400, '(') + "1" + std::string(400, ')') + "}}";
  EXPECT_EQ(RenderOne(ok).out, "1");
}

}  // namespace
}  // namespace platform::view
