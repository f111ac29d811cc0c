// Loading a template directory, rendering inside layouts, and rendering on
// many threads at once.

#include "platform/view/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace platform::view
