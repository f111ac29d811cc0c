// Loading a template directory, rendering inside layouts, and rendering on
// many threads at once.

#include "platform/view/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/view/testing/temp_templates.hpp"

namespace platform::view {
namespace {

using testing::TempTemplates;

TEST(Loader, NamesFromRelativePathsAndOnlyHtmlFiles) {
  TempTemplates dir;
  dir.Write("index.html", "index");
  dir.Write("_layout.html", "L[{{embed}}]");
  dir.Write("admin/tag_edit.html", "edit");
  dir.Write("admin/_layout.html", "A[{{embed}}]");
  dir.Write("admin/deep/er.html", "deeper");
  dir.Write("notes.txt", "not a template");
  dir.Write("index.htm", "not a template");
  dir.Write("index.HTML", "not a template");
  dir.Write("dir.html/inner.html", "inner");
  Engine e(dir.path(), ".html");
  EXPECT_FALSE(e.Load());
  for (const char* name :
       {"index", "_layout", "admin/tag_edit", "admin/_layout", "admin/deep/er", "dir.html/inner"}) {
    EXPECT_TRUE(e.Has(name)) << name;
  }
  for (const char* name : {"notes", "notes.txt", "index.htm", "index.HTML", "index.html", "admin",
                           "dir.html", "dir", "tag_edit"}) {
    EXPECT_FALSE(e.Has(name)) << name;
  }
  std::string out;
  EXPECT_FALSE(e.Render(out, "admin/tag_edit", Value(), "admin/_layout"));
  EXPECT_EQ(out, "A[edit]");
}

TEST(Loader, SyntaxErrorLeavesLaterTemplatesMissing) {
  TempTemplates dir;
  dir.Write("a_before.html", "before");
  dir.Write("admin/x.html", "admin x");  // "admin" sorts before "article"
  dir.Write("article.html", "line one\n  {{if .x}}\n");
  dir.Write("b_after.html", "after");
  dir.Write("zz/late.html", "late");
  Engine e(dir.path(), ".html");
  Error err = e.Load();
  EXPECT_EQ(err.Text(), "template: article.html:3:1: unexpected EOF in input");
  EXPECT_TRUE(e.Has("a_before"));
  EXPECT_TRUE(e.Has("admin/x"));
  EXPECT_FALSE(e.Has("article"));
  EXPECT_FALSE(e.Has("b_after"));
  EXPECT_FALSE(e.Has("zz/late"));
  std::string out;
  EXPECT_FALSE(e.Render(out, "a_before", Value()));
  EXPECT_EQ(out, "before");
  EXPECT_EQ(e.Render(out, "b_after", Value()).Text(), "render: template b_after does not exist");
}

TEST(Loader, MissingDirectory) {
  TempTemplates dir;
  Engine e(dir.path() + "/nope", ".html");
  Error err = e.Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir.path() + "/nope: No such file or directory");
  std::string out;
  EXPECT_EQ(e.Render(out, "index", Value(), "_layout").Text(),
            "render: template index does not exist");
}

TEST(Loader, LoadsOnceOnly) {
  TempTemplates dir;
  dir.Write("index.html", "first");
  Engine e(dir.path(), ".html");
  EXPECT_FALSE(e.Load());
  dir.Write("index.html", "second");
  dir.Write("new.html", "new");
  EXPECT_FALSE(e.Load());
  std::string out;
  EXPECT_FALSE(e.Render(out, "index", Value()));
  EXPECT_EQ(out, "first");
  EXPECT_FALSE(e.Has("new"));
}

TEST(Loader, OneNameSpaceAcrossFiles) {
  TempTemplates dir;
  dir.Write("a.html", "{{define \"shared\"}}<b>{{.}}</b>{{end}}a:{{template \"partials/p\" .}}");
  dir.Write("partials/p.html", "p:{{template \"shared\" .}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  EXPECT_TRUE(e.Has("shared"));
  std::string out;
  EXPECT_FALSE(e.Render(out, "a", Value("<x>")));
  EXPECT_EQ(out, "a:p:<b>&lt;x&gt;</b>");
}

class Layouts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("_layout.html",
               "<title>{{.title}}</title><main>{{embed}}</main><footer>{{.title}}</footer>");
    dir_.Write("index.html", "<h1>{{.title}}</h1>{{.body}}");
    dir_.Write("broken.html", "<h1>{{.title}}</h1>{{len 5}}");
    dir_.Write("alone.html", "[{{embed}}]");
    ASSERT_FALSE(engine_.Load());
  }
  TempTemplates dir_;
  Engine engine_{dir_.path(), ".html"};
  Value data_ = Map{{"title", "Квернолист & co"}, {"body", "<p>"}};
};

TEST_F(Layouts, PagePlacedAtEmbedWithTheSameMap) {
  std::string out;
  ASSERT_FALSE(engine_.Render(out, "index", data_, "_layout"));
  EXPECT_EQ(out,
            "<title>Квернолист &amp; co</title><main><h1>Квернолист &amp; co</h1>&lt;p&gt;</main>"
            "<footer>Квернолист &amp; co</footer>");
}

TEST_F(Layouts, MissingTemplateAndLayout) {
  std::string out = "kept";
  EXPECT_EQ(engine_.Render(out, "nope", data_, "_layout").Text(),
            "render: template nope does not exist");
  EXPECT_EQ(engine_.Render(out, "index", data_, "nolayout").Text(),
            "render: layout nolayout does not exist");
  EXPECT_EQ(out, "kept");
}

TEST_F(Layouts, EmbedOutsideLayout) {
  std::string out;
  ASSERT_FALSE(engine_.Render(out, "alone", data_));
  EXPECT_EQ(out, "[layout called unexpectedly.]");
  // A page that itself calls embed, inside a layout, is not placed twice.
  out.clear();
  ASSERT_FALSE(engine_.Render(out, "alone", data_, "_layout"));
  EXPECT_EQ(out,
            "<title>Квернолист &amp; co</title><main>[layout called unexpectedly.]</main>"
            "<footer>Квернолист &amp; co</footer>");
}

TEST_F(Layouts, FailingPageFailsTheWholeRender) {
  std::string out = "before";
  Error err = engine_.Render(out, "broken", data_, "_layout");
  EXPECT_EQ(err.Text(), "template: broken:1: error calling len: len of integer");
  EXPECT_EQ(out, "before") << "nothing of the failed render stays";
  err = engine_.Render(out, "broken", data_);
  EXPECT_EQ(err.Text(), "template: broken:1: error calling len: len of integer");
  EXPECT_EQ(out, "before");
}

std::string fmt_page1(int id) {
  std::string s;
  for (int i = 1; i <= 3; ++i) s += "p1:" + std::to_string(i) + ":" + std::to_string(id) + ";";
  return s;
}

TEST(Parallel, EachPageLandsInItsOwnLayout) {
  TempTemplates dir;
  dir.Write("l1.html", "<L1 {{.id}}>{{embed}}</L1>");
  dir.Write("l2.html", "<L2 {{.id}}>{{range .items}}{{if eq . 2}}{{embed}}{{end}}{{end}}</L2>");
  dir.Write("p1.html", "{{range .items}}p1:{{.}}:{{$.id}};{{end}}");
  dir.Write("p2.html",
            "{{define \"item\"}}[{{.}}]{{end}}p2{{range .items}}{{template \"item\" .}}{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());

  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string out;
      for (int r = 0; r < kRounds; ++r) {
        int id = t * kRounds + r;
        Value data = Map{{"id", id}, {"items", List{1, 2, 3}}};
        bool page1 = (id % 2) == 0;
        bool layout1 = (id % 3) != 0;
        std::string page = page1 ? fmt_page1(id) : "p2[1][2][3]";
        std::string want = layout1 ? "<L1 " + std::to_string(id) + ">" + page + "</L1>"
                                   : "<L2 " + std::to_string(id) + ">" + page + "</L2>";
        out.clear();
        Error err = e.Render(out, page1 ? "p1" : "p2", data, layout1 ? "l1" : "l2");
        if (err || out != want) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Records that number their fields are read by number; names a type does not
// number, and numbers it refuses, are read by name; records of several types
// met at the same place in a template each get their own fields. A type
// numbers its fields the same way for all its records: each numbering below
// is a type of its own.
class Counted : public Record {
 public:
  // `numbered`: the field names this type numbers, in order.
  explicit Counted(std::string tag, std::vector<std::string> numbered, bool refuse = false)
      : tag_(std::move(tag)), numbered_(std::move(numbered)), refuse_(refuse) {}
  bool Field(std::string_view name, Value& out) const override {
    ++by_name;
    if (name == "Missing") return false;
    out = Value(tag_ + ":" + std::string(name));
    return true;
  }
  int FieldIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < numbered_.size(); ++i) {
      if (numbered_[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  bool FieldAt(int index, Value& out) const override {
    ++by_number;
    if (refuse_) return false;
    out = Value(tag_ + ":" + numbered_[static_cast<std::size_t>(index)]);
    return true;
  }
  mutable int by_name = 0;
  mutable int by_number = 0;

 private:
  std::string tag_;
  std::vector<std::string> numbered_;
  bool refuse_;
};

struct Both : Counted {
  Both() : Counted("both", {"A", "B"}) {}
};
struct OnlyB : Counted {
  OnlyB() : Counted("onlyB", {"B"}) {}
};
struct Refuses : Counted {
  Refuses() : Counted("refuses", {"A", "B"}, true) {}
};

// Only Field: the record every type was before numbering.
class NamesOnly : public Record {
 public:
  bool Field(std::string_view name, Value& out) const override {
    if (name != "A" && name != "B") return false;
    out = Value::Borrow(name == "A" ? std::string_view("names-a") : std::string_view("names-b"));
    return true;
  }
};

TEST(Records, NumberedFieldsAndFallbacksByName) {
  TempTemplates dir;
  dir.Write("t.html", "{{range .}}[{{.A}} {{.B}}{{if not .A}}!{{end}}]{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());

  auto both = std::make_shared<Both>();
  auto only_b = std::make_shared<OnlyB>();
  auto refuses = std::make_shared<Refuses>();
  auto names = std::make_shared<NamesOnly>();
  Value data = List{Value(both), Value(only_b), Value(refuses), Value(names), Value(both)};
  const std::string want =
      "[both:A both:B][onlyB:A onlyB:B][refuses:A refuses:B][names-a names-b][both:A both:B]";
  for (int round = 0; round < 3; ++round) {
    std::string out;
    ASSERT_FALSE(e.Render(out, "t", data));
    EXPECT_EQ(out, want) << "round " << round;
  }
  EXPECT_EQ(both->by_name, 0);
  EXPECT_EQ(both->by_number, 3 * 2 * 3);
  EXPECT_EQ(only_b->by_name, 3 * 2);  // A, twice a round (the value and the test)
  EXPECT_EQ(only_b->by_number, 3);
  EXPECT_EQ(refuses->by_name, 3 * 3);
}

// Records whose texts are members of their own: after a field's first
// read, records of the type met first there are read in place, with no
// call, in text, tests and with; records of other types at the same place
// are still read by number or by name.
class Members : public Record {
 public:
  Members(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  bool Field(std::string_view name, Value& out) const override {
    ++calls;
    if (name != "A" && name != "B") return false;
    out.SetBorrow(name == "A" ? a_ : b_);
    return true;
  }
  int FieldIndex(std::string_view name) const override {
    return name == "A" ? 0 : name == "B" ? 1 : -1;
  }
  bool FieldAt(int index, Value& out) const override {
    ++calls;
    out.SetBorrow(index == 0 ? a_ : b_);
    return true;
  }
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override {
    return name == "A" ? TextOffset(a_) : name == "B" ? TextOffset(b_) : -1;
  }
  mutable int calls = 0;

 private:
  std::string a_, b_;
};

TEST(Records, TextMembersReadInPlace) {
  TempTemplates dir;
  dir.Write("t.html",
            "{{range .}}[{{.A}}|{{if .B}}b{{end}}{{if not .A}}!{{end}}{{with .B}}({{.}}){{end}}"
            "{{with .A}}{{else}}-{{end}}]"
            "{{end}}{{with index . 0}}{{.A}}{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  auto first = std::make_shared<Members>("x<y", "");
  auto second = std::make_shared<Members>("", "z\"w");
  auto both = std::make_shared<Both>();
  Value data = List{Value(first), Value(std::make_shared<NamesOnly>()), Value(second), Value(both)};
  const std::string want = "[x&lt;y|][names-a|b(names-b)][|b!(z&#34;w)-][both:A|b(both:B)]x&lt;y";
  for (int round = 0; round < 3; ++round) {
    std::string out;
    ASSERT_FALSE(e.Render(out, "t", data));
    EXPECT_EQ(out, want) << "round " << round;
  }
  // One read by number for each of the six fields of the template, the
  // first time it meets the type; none after.
  EXPECT_EQ(first->calls, 6);
  EXPECT_EQ(second->calls, 0);
  EXPECT_EQ(both->by_name, 0);
  EXPECT_EQ(both->by_number, 3 * 5);
}

// A field of dot written again with the same escaper copies the bytes of
// its first write, which must be the same bytes: never the bytes of another
// record (a later turn of a loop, a with's value), of a write in a branch
// that did not run, of a write with another escaper, or of a record read by
// name.
TEST(Records, RepeatedWritesOfAFieldAreTheSameBytes) {
  TempTemplates dir;
  dir.Write("card.html", "«{{.A}}|{{.A}}»");
  dir.Write("else.html", "{{range .list}}{{if not .B}}{{else}}{{.B}}{{end}}{{.B}};{{end}}");
  dir.Write("t.html",
            "{{range .list}}"
            "<a href=\"/a/{{.A}}\" title=\"{{.A}}\">{{.A}}</a>{{.A}}"
            "{{if .B}}[{{.B}}]{{end}}{{.B}};"
            "{{with $.other}}({{.A}}){{end}}{{.A}}"
            "{{with .B}}{{else}}-{{.A}}{{end}}"
            "{{template \"card\" .}}{{template \"card\" $.other}}"
            "{{range $.list}}{{.A}}{{end}}{{.A}}\n"
            "{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_EQ(e.Load().Text(), "");
  auto first = std::make_shared<Members>("x<y & z", "b1");
  auto second = std::make_shared<Members>("", "");
  auto third = std::make_shared<Members>("c d", "");
  // A record with a text in B, then one with none (its turn must not copy
  // the B of the turn before), one read by name, and another.
  Value data = Map{
      {"list",
       List{Value(first), Value(second), Value(std::make_shared<NamesOnly>()), Value(third)}},
      {"other", Value(std::make_shared<Members>("o", "p"))},
  };
  const std::string all = "x&lt;y &amp; znames-ac d";  // {{range $.list}}{{.A}}{{end}}
  const std::string want =
      "<a href=\"/a/x%3Cy%20&amp;%20z\" title=\"x&lt;y &amp; z\">x&lt;y &amp; z</a>x&lt;y &amp; z"
      "[b1]b1;(o)x&lt;y &amp; z«x&lt;y &amp; z|x&lt;y &amp; z»«o|o»" +
      all +
      "x&lt;y &amp; z\n"
      "<a href=\"/a/\" title=\"\"></a>;(o)-«|»«o|o»" +
      all +
      "\n"
      "<a href=\"/a/names-a\" title=\"names-a\">names-a</a>names-a[names-b]names-b;(o)names-a"
      "«names-a|names-a»«o|o»" +
      all +
      "names-a\n"
      "<a href=\"/a/c%20d\" title=\"c d\">c d</a>c d;(o)c d-c d«c d|c d»«o|o»" +
      all + "c d\n";
  for (int round = 0; round < 3; ++round) {
    std::string out;
    ASSERT_FALSE(e.Render(out, "t", data));
    EXPECT_EQ(out, want) << "round " << round;
    out.clear();
    ASSERT_FALSE(e.Render(out, "else", data));
    EXPECT_EQ(out, "b1b1;;names-bnames-b;;") << "round " << round;
  }
}

// An if or a with on a field whose body writes just that field, between
// texts or not, in place and read by name, taken and not.
TEST(Records, ConditionsThatWriteTheirField) {
  TempTemplates dir;
  dir.Write(
      "t.html",
      "{{range .}}"
      "{{if .A}}<img src=\"{{.A}}\">{{end}}|{{if .A}}[{{.A}}]{{end}}|{{if .B}}{{.B}}{{end}}"
      "|{{with .A}}<i title=\"{{.}}\">{{end}}|{{with .B}}{{.}}{{end}}|{{with .A}}({{.}}){{end}}"
      "{{if .A}}{{.B}}{{end}};\n{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  Value data =
      List{Value(std::make_shared<Members>("a<b", "c d")), Value(std::make_shared<NamesOnly>()),
           Value(std::make_shared<Members>("", "")), Value(std::make_shared<Members>("x", ""))};
  const std::string want =
      "<img src=\"a%3Cb\">|[a&lt;b]|c d|<i title=\"a&lt;b\">|c d|(a&lt;b)c d;\n"
      "<img src=\"names-a\">|[names-a]|names-b|<i title=\"names-a\">|names-b|(names-a)names-b;\n"
      "|||||;\n"
      "<img src=\"x\">|[x]||<i title=\"x\">||(x);\n";
  for (int round = 0; round < 3; ++round) {
    std::string out;
    ASSERT_FALSE(e.Render(out, "t", data));
    EXPECT_EQ(out, want) << "round " << round;
  }
}

// The copy comes from where the bytes are now, after the output has grown
// past its room between the two writes: on the first render, whose room is
// small, in the second turn (the first one has the fields read in place
// from then on).
TEST(Records, RepeatedWriteAfterTheOutputGrew) {
  TempTemplates dir;
  dir.Write("t.html", "{{range .}}{{.A}}{{.B}}{{.A}}{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  const std::string a(3000, '<'), b(200000, 'b');
  Value data =
      List{Value(std::make_shared<Members>("a", "b")), Value(std::make_shared<Members>(a, b))};
  std::string lt;
  for (int i = 0; i < 3000; ++i) lt += "&lt;";
  std::string out = "kept:";
  ASSERT_FALSE(e.Render(out, "t", data));
  EXPECT_EQ(out, "kept:aba" + lt + b + lt);
}

TEST(Records, MissingFieldFailsTheSameWayWhenNumbered) {
  TempTemplates dir;
  dir.Write("t.html", "x{{.Missing}}");
  dir.Write("u.html", "{{range .}}{{.Missing}}{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  auto rec = std::make_shared<OnlyB>();
  for (const char* name : {"t", "u"}) {
    std::string out = "kept";
    Value data = std::string_view(name) == "t" ? Value(rec) : Value(List{Value(rec)});
    Error err = e.Render(out, name, data);
    EXPECT_EQ(err.Text(),
              fmt::format("template: {}:1: can't evaluate field Missing in record", name));
    EXPECT_EQ(out, "kept");
  }
}

// More record types at one place than a field remembers: the others are
// still read right.
TEST(Records, ManyTypesAtOnePlace) {
  TempTemplates dir;
  dir.Write("t.html", "{{range .}}{{.A}},{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  // Each instantiation is a type of its own.
  List list;
  std::string want;
  auto add = [&]<int N>(std::integral_constant<int, N>) {
    struct Typed : Counted {
      Typed() : Counted("t" + std::to_string(N), {"A"}) {}
    };
    list.emplace_back(std::make_shared<const Typed>());
    want += "t" + std::to_string(N) + ":A,";
  };
  [&]<int... I>(std::integer_sequence<int, I...>) { (add(std::integral_constant<int, I>{}), ...); }
  (std::make_integer_sequence<int, 20>{});
  Value data = Value(std::move(list));
  std::string out;
  ASSERT_FALSE(e.Render(out, "t", data));
  EXPECT_EQ(out, want);
  out.clear();
  ASSERT_FALSE(e.Render(out, "t", data));
  EXPECT_EQ(out, want);
}

// Texts that each escaper changes, or leaves, or refuses.
std::vector<std::string> KeptCases() {
  return {
      "",
      "plain",
      "a & b < c > d",
      "\"double\" and 'single' quotes",
      "a+b=c; x%41 `e`",
      "Заметка «о кэше» — №1",
      "/img/a b/обложка \"1\".webp",
      "https://example.test/x?y=1&z=2#f",
      "javascript:alert(1)",
      "mailto:a@example.test",
      std::string("nul\0byte", 8),
      "   ",
      "0123456789abcdef0123456789abcdef<&>",
  };
}

// A record that keeps its text escaped: H as HTML text, U as a URL path,
// S as a whole URL (each the same text), and N kept in no form.
class Kept : public Record {
 public:
  explicit Kept(std::string text) : h_(text), u_(text), s_(text), n_(std::move(text)) { Keep(); }
  bool Field(std::string_view name, Value& out) const override {
    const std::string* m = Member(name);
    if (!m) return false;
    out.SetBorrow(*m);
    return true;
  }
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override {
    const std::string* m = Member(name);
    return m ? TextOffset(*m) : -1;
  }
  std::ptrdiff_t KeptEscapeOffset(std::string_view name) const override {
    return name == "H"   ? KeptOffset(kept_[0])
           : name == "U" ? KeptOffset(kept_[1])
           : name == "S" ? KeptOffset(kept_[2])
                         : -1;
  }

 private:
  void Keep() {
    kept_[0] = KeptEscape(h_, KeptEscape::kHtml);
    kept_[1] = KeptEscape(u_, KeptEscape::kUrl);
    kept_[2] = KeptEscape(s_, KeptEscape::kUrlStart);
  }
  const std::string* Member(std::string_view name) const {
    return name == "H" ? &h_ : name == "U" ? &u_ : name == "S" ? &s_ : name == "N" ? &n_ : nullptr;
  }
  std::string h_, u_, s_, n_;
  KeptEscape kept_[3];
};

// The texts a record keeps escaped are written as the general steps write
// them, in the places they were kept for and in every other place: text,
// quoted and unquoted attributes, URL paths, whole URLs, queries, scripts,
// conditions and withs that write their field, and a field written again.
// A copy of a record, whose kept bytes were made from the texts of the
// original, escapes its own texts.
TEST(Records, KeptEscapesWriteTheBytesOfTheGeneralSteps) {
  TempTemplates dir;
  dir.Write("t.html",
            "{{range .}}<p title=\"{{.H}}\">{{.H}}|{{.U}}|{{.S}}|{{.N}}</p>"
            "<a href=\"/a/{{.U}}\" title='{{.U}}'>{{.H}}</a><a href=\"/a/{{.U}}\">{{.U}}</a>"
            "<a href=\"{{.S}}\" class={{.H}}>{{.S}}</a><a href=\"/a/{{.H}}\">"
            "{{if .S}}<img src=\"{{.S}}\">{{end}}{{if .U}}<img src=\"/i/{{.U}}\">{{end}}"
            "{{with .H}}<i>{{.}}</i>{{end}}{{with .U}}<b title=\"{{.}}\">{{end}}"
            "<a href=\"/q?x={{.H}}&y={{.U}}\">q</a><a href='/a/{{.U}}'>"
            "<script>var h = \"{{.H}}\", s = {{.S}};</script>"
            "<style>p { font-family: \"{{.H}}\" }</style><title>{{.H}}</title>\n{{end}}");
  Engine fast(dir.path(), ".html");
  Engine general(dir.path(), ".html", CompileMode::kGeneral);
  ASSERT_EQ(fast.Load().Text(), "");
  ASSERT_EQ(general.Load().Text(), "");
  List list;
  for (const std::string& t : KeptCases()) {
    auto own = std::make_shared<Kept>(t);
    list.emplace_back(own);
    list.emplace_back(std::make_shared<Kept>(*own));
  }
  const Value data(std::move(list));
  for (int round = 0; round < 3; ++round) {
    std::string out, want;
    ASSERT_FALSE(fast.Render(out, "t", data));
    ASSERT_FALSE(general.Render(want, "t", data));
    EXPECT_EQ(out, want) << "round " << round;
  }
}

// Renders on many threads meet new record types at the same places at once.
TEST(Records, NumberedFieldsOnManyThreads) {
  TempTemplates dir;
  dir.Write("t.html", "{{range .}}{{.A}}{{.B}}{{end}}");
  Engine e(dir.path(), ".html");
  ASSERT_FALSE(e.Load());
  auto a = std::make_shared<Both>();
  auto b = std::make_shared<NamesOnly>();
  Value data = List{Value(a), Value(b), Value(a)};
  const std::string want = "both:Aboth:Bnames-anames-bboth:Aboth:B";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::string out;
      for (int r = 0; r < 500; ++r) {
        out.clear();
        if (e.Render(out, "t", data) || out != want) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace platform::view
