// The site's view engine: its directory and the five functions it offers.

#include "internal/services/config/views.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/dto/dto.hpp"
#include "platform/view/testing/temp_templates.hpp"

namespace quillmere::config {
namespace {

using platform::view::CompileMode;
using platform::view::List;
using platform::view::Map;
using platform::view::Value;
using platform::view::testing::TempTemplates;

// Settings with an empty string for everything except the static version and the analytics switch,
// which tests change between renders. The engine keeps a pointer to this object and borrows the
// version text, so it must be declared before the engine and outlive it.
class FakeEnv : public interfaces::IEnv {
 public:
  const std::string& GetAdminEmail() const override { return empty_; }
  const std::string& GetAdminPassword() const override { return empty_; }
  const std::string& GetAdminUser() const override { return empty_; }
  const std::string& GetAppPort() const override { return empty_; }
  const std::string& GetDBHost() const override { return empty_; }
  const std::string& GetDBName() const override { return empty_; }
  const std::string& GetDBPassword() const override { return empty_; }
  const std::string& GetDBPort() const override { return empty_; }
  const std::string& GetDBUser() const override { return empty_; }
  const std::string& GetSMTPHost() const override { return empty_; }
  const std::string& GetSMTPPassword() const override { return empty_; }
  const std::string& GetSMTPPort() const override { return empty_; }
  const std::string& GetSMTPUser() const override { return empty_; }
  const std::string& GetStaticVersion() const override {
    ++version_calls;
    return version;
  }
  bool IsGAEnabled() const override {
    ++ga_calls;
    return ga;
  }

  std::string version = "v1";
  bool ga = false;
  // Mutable because the getters that count are const. The counts show whether a template function
  // asked the settings again or reused an earlier answer.
  mutable int version_calls = 0;
  mutable int ga_calls = 0;

 private:
  std::string empty_;
};

// The index is zero-based, so i = 2 is the third item. With n = 7, k = 3 is a multiple of 3 and
// not the last, so it breaks; with i = 5 and n = 6, k = 6 equals n and there is no break after a
// full last row.
TEST(Gridsep, BreaksAfterEveryThirdItemButTheLast) {
  struct Case {
    long long i, n;
    bool want;
  };
  const Case cases[] = {
      {2, 7, true},  {5, 7, true},  {0, 7, false}, {1, 7, false}, {3, 7, false},
      {4, 7, false}, {6, 7, false}, {2, 6, true},  {5, 6, false}, {2, 3, false},
      {2, 4, true},  {0, 1, false}, {0, 3, false}, {8, 10, true}, {8, 9, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gridsep(c.i, c.n), c.want) << c.i << "," << c.n;
}

struct Rendered {
  std::string out;
  std::string error;
};

// Renders the template "t" without a layout. Success shows as an empty error text, so callers
// compare the error with "".
Rendered Render(const std::shared_ptr<platform::view::Engine>& e, const Value& data = Map{}) {
  Rendered r;
  r.error = e->Render(r.out, "t", data).Text();
  return r;
}

// The site's engine over the one template "t" in `dir`, loaded.
std::shared_ptr<platform::view::Engine> Loaded(TempTemplates& dir, const FakeEnv& env,
                                               const char* src) {
  // The file has to exist before Load, which is when the engine reads its directory. The name
  // without ".html" is the one Render asks for.
  dir.Write("t.html", src);
  auto e = makeEngine(env, dir.path());
  EXPECT_FALSE(e->Load());
  return e;
}

TEST(ViewFunctions, AsTemplatesSeeThem) {
  TempTemplates dir;
  FakeEnv env;
  // With seven items the separator follows indexes 2 and 5, where i + 1 is 3 and 6; index 6 gives
  // 7, no multiple of 3, so the list reads 123|456|7. The same text is then written through
  // noescape and plainly, to show that only the plain one is escaped.
  auto e = Loaded(dir, env,
                  "{{range $i, $x := .items}}{{$x}}{{if gridsep $i (len $.items)}}|{{end}}{{end}} "
                  "{{version}} {{if ga}}ga{{else}}no-ga{{end}} {{noescape .s}} {{.s}}");
  Value data = Map{{"items", platform::view::List{1, 2, 3, 4, 5, 6, 7}}, {"s", "<b>x</b>"}};
  auto r = Render(e, data);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "123|456|7 v1 no-ga <b>x</b> &lt;b&gt;x&lt;/b&gt;");
  // version and ga ask the settings on every call.
  env.version = "v2";
  env.ga = true;
  r = Render(e, data);
  EXPECT_EQ(r.out, "123|456|7 v2 ga <b>x</b> &lt;b&gt;x&lt;/b&gt;");
  // Two renders with one use of each function make two calls; a value cached at load or after the
  // first render would leave the count lower.
  EXPECT_EQ(env.version_calls, 2);
  EXPECT_EQ(env.ga_calls, 2);
}

// noescape hands its text back lent: a text that lives only for the call
// (a printed one, kept in a variable past it) must still be whole.
TEST(ViewFunctions, NoescapeOfATextMadeForTheCall) {
  TempTemplates dir;
  FakeEnv env;
  // Three sources of text: a printed one used at once, a printed one kept in $x, and one from the
  // page data through a pipe. The print into $y comes between making $x and writing it, so that
  // storage released too early would be likely to show as damaged output.
  auto e = Loaded(dir, env,
                  "{{noescape (print \"<i>\" .s)}}|{{$x := noescape (printf \"<b>%s</b>\" .s)}}"
                  "{{$y := print \"overwrites\" 1 2 3}}{{$x}}|{{.s | noescape}}");
  auto r = Render(e, Value(Map{{"s", "<u>x</u>"}}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "<i><u>x</u>|<b><u>x</u></b>|<u>x</u>");
}

TEST(ViewFunctions, NowIsTheLocalTime) {
  TempTemplates dir;
  FakeEnv env;
  // The with block takes all the fields from one call of now. Minutes and seconds are left out
  // because the expected time is read at a slightly different moment; the numbers carry no leading
  // zeros, as std::to_string gives none.
  auto e = Loaded(dir, env, "{{with now}}{{.Year}}-{{.Month}}-{{.Day}} {{.Hour}}{{end}}");
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto r = Render(e);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
                       std::to_string(tm.tm_mday) + " " + std::to_string(tm.tm_hour));
}

TEST(ViewFunctions, WrongArgumentsFailTheRender) {
  TempTemplates dir;
  // Written, and as a condition (where its integer form is tried first).
  for (const char* src : {"{{gridsep 1 \"x\"}}", "{{if gridsep 1 \"x\"}}y{{end}}"}) {
    FakeEnv env;
    auto e = Loaded(dir, env, src);
    // Both forms must end in the same message. The integer form cannot take "x", so the condition
    // has to fall back to the general function, which is the one that reports the error.
    EXPECT_EQ(Render(e).error, "template: t:1: error calling gridsep: gridsep takes two integers")
        << src;
  }
}

TEST(InitEngine, ReadsTheSiteDirectoryOnlyAtLoad) {
  TempTemplates root;
  // Creates the directory the test changes into. From cmd/app the relative kTemplateDir climbs two
  // levels and lands in internal/templates under the temporary root.
  root.Write("cmd/app/.keep", "");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path() + "/cmd/app");
  FakeEnv env;
  auto e = initEngine(env);
  // Written after initEngine: the engine has read nothing yet.
  root.Write("internal/templates/t.html", "site {{version}}");
  root.Write("internal/templates/t.htm", "not a template");
  platform::Error err = e->Load();
  // The working directory belongs to the whole process and the template path is relative to it, so
  // it is restored only after Load, yet before any check and before the temporary root goes away.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(err);
  auto r = Render(e);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "site v1");
}

// ---------------------------------------------------------------------------
// The site's own templates, each page rendered with the fast steps and with
// the general steps alone: the same bytes and the same errors. The page data
// is made as the handlers make it, records and all.

dto::ArticlePreviewDTO Preview(std::int64_t id, std::string url, std::string title,
                               std::string text, std::string image) {
  dto::ArticlePreviewDTO p;
  p.ID = id;
  p.URL = std::move(url);
  p.Title = std::move(title);
  // The date follows from the id, so each card in a list shows a different one: id 3 gives "3
  // ноября 2025".
  p.PublishTime = std::to_string(id) + " ноября 2025";
  p.PreviewText = std::move(text);
  p.Image = std::move(image);
  return p;
}

// The list as the page data hold it; `kept`: with each text escaped once,
// as the mapper makes it.
Value ListOf(std::vector<dto::ArticlePreviewDTO> list, bool kept) {
  if (kept) {
    // Has to happen while the list is still a plain local vector; the next step moves it into a
    // shared const one that can no longer be changed.
    for (dto::ArticlePreviewDTO& p : list) p.KeepEscapes();
  }
  return dto::ToValue(std::make_shared<const std::vector<dto::ArticlePreviewDTO>>(std::move(list)));
}

Value Previews(std::size_t n, bool kept = false) {
  std::vector<dto::ArticlePreviewDTO> list;
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    // The three conditions have periods 4, 3 and 2, so cards differ in which parts they have.
    // Index 0 has a plain address, a text and an image; index 1 has an address with a query and no
    // image; index 2 has an image but no text; index 5 has the query address and neither text nor
    // image.
    list.push_back(Preview(id, "note-" + std::to_string(id) + (i % 4 == 1 ? "?a=1&b=<2>" : ""),
                           "Заметка <" + std::to_string(id) + "> & \"всё\"",
                           i % 3 == 2 ? "" : "Анонс 'в кавычках' №" + std::to_string(id),
                           i % 2 == 1 ? "" : "/img/articles/" + std::to_string(id) + ".svg"));
  }
  return ListOf(std::move(list), kept);
}

// Previews whose texts each escaper of a card changes: addresses with
// spaces, Cyrillic and quotes, images with schemes a page may and may not
// link to, markup, references and plus signs in the texts.
Value TrickyPreviews(bool kept) {
  const char* const urls[] = {"a b", "статья-1", "q\"u'o", "x&y+z", "", "%D0%B0?b=c#d"};
  const char* const titles[] = {"", "a & b < c > d", "«Кавычки» \"x\" 'y'", "1+1", " ", "Ё"};
  const char* const images[] = {"",
                                "/img/a b/обложка \"1\".webp",
                                "javascript:alert(1)",
                                "https://example.test/x?y=1&z=2",
                                "mailto:a@example.test",
                                "data:image/png;base64,AAAA"};
  std::vector<dto::ArticlePreviewDTO> list;
  // The three arrays run in parallel and must keep the same length, since the address count drives
  // the loop. The preview text is the next title, wrapping at the end: card 0 has an empty title
  // and the text "a & b < c > d", while card 5 has the title "Ё" and an empty text.
  for (std::size_t i = 0; i < std::size(urls); ++i) {
    list.push_back(Preview(static_cast<std::int64_t>(i + 1), urls[i], titles[i],
                           titles[(i + 1) % std::size(titles)], images[i]));
  }
  return ListOf(std::move(list), kept);
}

Value Tags(std::size_t n) {
  std::vector<dto::TagDTO> list;
  for (std::size_t i = 0; i < n; ++i) {
    dto::TagDTO t;
    t.ID = static_cast<std::int64_t>(i + 1);
    // The second tag carries plus signs in its address and markup in its name, so a list needs at
    // least two tags to cover escaping. Tags(0) gives an empty list rather than a missing one.
    t.URL = i == 1 ? "c++" : "tag-" + std::to_string(i);
    t.Tag = i == 1 ? "C++ <23>" : "Тег " + std::to_string(i);
    list.push_back(std::move(t));
  }
  return dto::ToValue(std::make_shared<const std::vector<dto::TagDTO>>(std::move(list)));
}

// The keys shared by the public pages. Quotes, angle brackets and ampersands are put into the
// description and the address on purpose, so that the escaping of each is exercised; callers add
// to the map or erase from it.
Map PublicPage(std::string page_title) {
  Map m;
  m["headTitle"] = "Квернолист";
  m["headDescription"] = "список статей \"<все>\"";
  m["headKeywords"] = "Go, C++, SQL";
  m["pageTitle"] = std::move(page_title);
  m["canonicalURL"] = "https://blog.example/?q=a&b=<c>";
  return m;
}

// The image flag switches more than the picture: without it the sidebar tag list and the og image
// are empty too, so two calls cover both sides of those conditions. `kept` affects only the
// sidebar previews.
Map ArticlePage(bool image, bool kept = false) {
  auto a = std::make_shared<dto::ArticleDTO>();
  a->ID = 2;
  a->URL = "note-2";
  a->Title = "std::expected <в> C++23";
  a->PublishTime = "3 сентября 2025";
  // Markup in the body, unlike that in the title, is meant to reach the page as it stands.
  a->Text = "<p>Тело <b>статьи</b> как есть</p>";
  a->Image = image ? "/img/articles/cpp.svg" : "";
  a->MetaKeywords = "C++, expected";
  a->MetaDescription = "Ошибки без исключений & \"кодов\"";
  Map m = PublicPage("Статья<br>" + a->Title);
  m["headDescription"] = a->MetaDescription;
  m["article"] = Value(std::shared_ptr<const dto::ArticleDTO>(a));
  m["sidebarArticles"] = Previews(5, kept);
  m["sidebarTags"] = image ? Tags(4) : Tags(0);
  Map og;
  og["title"] = a->Title;
  og["description"] = a->MetaDescription;
  og["image"] = image ? "https://blog.example/img/articles/cpp.svg" : "";
  og["publishedTime"] = "2025-09-03T00:00:00+03:00";
  m["og"] = std::move(og);
  return m;
}

Map ErrorPage(int code, std::string text) {
  Map m = PublicPage(code == 404 ? "Страница не найдена" : "Внутренняя ошибка");
  // Leaves the key out altogether rather than setting it to an empty text, so the layout is also
  // rendered with the address missing.
  m.erase("canonicalURL");
  m["code"] = code;
  m["text"] = std::move(text);
  return m;
}

// One flag selects between two opposite forms: without errors an active article with three tags to
// choose from, with errors an inactive one with messages and no tags.
Map ArticleForm(bool errors) {
  auto form = std::make_shared<models::ArticleForm>();
  form->ID = 3;
  form->Title = "Заголовок <i>";
  form->URL = "zagolovok";
  // The closing textarea tag would end the edit field early if the text were written unescaped.
  form->Text = "<p>текст</p></textarea>";
  form->IsActive = !errors;
  form->PublishTime = "2021-03-05";
  // Tag 2 is one of the ids 1 to 3 that Tags(3) produces, so the form refers to a tag that is in
  // the list; with Tags(0) it refers to one that is not.
  form->Tags = {{2, true}};
  Map m;
  m["form"] = dto::ToValue(std::shared_ptr<const models::ArticleForm>(form));
  std::map<std::string, std::string> messages;
  if (errors) {
    messages = {{"ArticleForm.Title", "Заголовок слишком длинный"},
                {"ArticleForm.URL", "Адрес \"занят\""},
                {"ArticleForm.IsActive", "Неверное значение"}};
  }
  m["errors"] = dto::ToValue(messages);
  m["tags"] = errors ? Tags(0) : Tags(3);
  m["section"] = "article";
  m["title"] = "Редактирование статьи";
  return m;
}

// Here the form is handed over by value, while the article form goes through a shared pointer, so
// both ways of turning a form into page data are rendered.
Map TagForm(bool errors) {
  models::TagForm form;
  form.ID = 4;
  form.Tag = "Алгоритмы <b>";
  form.URL = "algo rithms";
  Map m;
  m["form"] = dto::ToValue(form);
  std::map<std::string, std::string> messages;
  if (errors)
    messages = {{"TagForm.Tag", "Такой тег уже есть"}, {"TagForm.URL", "Недопустимый адрес"}};
  m["errors"] = dto::ToValue(messages);
  m["section"] = "tag";
  // The flag also decides the title, so the layout is rendered once with a title and once with an
  // empty one.
  m["title"] = errors ? "Новый тег" : "";
  return m;
}

// Builds every page's data first, then renders each with both engines and compares. The general
// engine's output serves as the expected value, so a change to a template needs no change here; a
// new page or a new branch in one needs an entry in the table.
TEST(SiteTemplates, RenderTheSameWithTheGeneralSteps) {
  struct Page {
    const char* name;
    const char* layout;
    Map data;
  };
  Map index = PublicPage("Список статей");
  index["articles"] = Previews(20);
  Map empty = PublicPage("Список статей");
  empty["articles"] = Previews(0);
  empty.erase("canonicalURL");
  // The title arrives with a line break tag and with plus signs already written as references, so
  // the two engines must agree on text that holds markup and escapes of its own.
  Map tag = PublicPage("Тег<br>C&#43;&#43;");
  tag["articles"] = Previews(7);
  // The same pages with the texts escaped once, as the mapper keeps them.
  Map index_kept = PublicPage("Список статей");
  index_kept["articles"] = Previews(20, true);
  Map tag_kept = PublicPage("Тег<br>C&#43;&#43;");
  tag_kept["articles"] = Previews(7, true);
  Map tricky = PublicPage("Список статей");
  tricky["articles"] = TrickyPreviews(false);
  Map tricky_kept = PublicPage("Список статей");
  tricky_kept["articles"] = TrickyPreviews(true);
  Map admin_articles;
  admin_articles["articles"] = Previews(4);
  admin_articles["section"] = "article";
  Map admin_tags;
  admin_tags["tags"] = Tags(3);
  admin_tags["section"] = "tag";
  Map no_tags;
  no_tags["tags"] = Tags(0);
  no_tags["section"] = "tag";
  Map tag_delete{{"tag", "Алгоритмы <b>"}, {"used", true}, {"section", "tag"}};
  Map tag_unused{{"tag", "Тег"}, {"used", false}, {"section", "tag"}};
  const Page pages[] = {
      {"index", "_layout", index},
      {"index", "_layout", empty},
      {"tag", "_layout", tag},
      {"article", "_layout", ArticlePage(true)},
      {"article", "_layout", ArticlePage(false)},
      {"index", "_layout", index_kept},
      {"tag", "_layout", tag_kept},
      {"index", "_layout", tricky},
      {"index", "_layout", tricky_kept},
      {"article", "_layout", ArticlePage(true, true)},
      {"error", "_layout", ErrorPage(404, "Запрашиваемая вами страница не найдена")},
      {"error", "_layout", ErrorPage(500, "Внутренняя ошибка сервера, идем исправлять...")},
      {"admin/article", "admin/_layout", admin_articles},
      {"admin/article", "admin/_layout", Map{{"section", "article"}}},
      {"admin/article_edit", "admin/_layout", ArticleForm(false)},
      {"admin/article_edit", "admin/_layout", ArticleForm(true)},
      {"admin/tag", "admin/_layout", admin_tags},
      {"admin/tag", "admin/_layout", no_tags},
      {"admin/tag_edit", "admin/_layout", TagForm(false)},
      {"admin/tag_edit", "admin/_layout", TagForm(true)},
      {"admin/tag_delete", "admin/_layout", tag_delete},
      {"admin/tag_delete", "admin/_layout", tag_unused},
      // Outside their layouts, and a page in the wrong data.
      {"partials/previews", "", Map{}},
      {"index", "", index},
      {"article", "", tag},
      {"admin/tag_edit", "", admin_tags},
  };
  // Both values of the switch are rendered, since the templates can branch on ga. The settings
  // object is declared ahead of the two engines and so is destroyed after them.
  for (bool ga : {false, true}) {
    FakeEnv env;
    env.ga = ga;
    auto fast = makeEngine(env, QM_SITE_TEMPLATES, CompileMode::kFast);
    auto general = makeEngine(env, QM_SITE_TEMPLATES, CompileMode::kGeneral);
    ASSERT_FALSE(fast->Load());
    ASSERT_FALSE(general->Load());
    for (const Page& p : pages) {
      // Built once per page and shared by both engines and both turns; building it anew for each
      // render would make every render a first one.
      const Value data(p.data);
      // Twice each: the second render reads record texts in place.
      for (int turn = 0; turn < 2; ++turn) {
        std::string out, want;
        const std::string err = fast->Render(out, p.name, data, p.layout).Text();
        const std::string want_err = general->Render(want, p.name, data, p.layout).Text();
        EXPECT_EQ(err, want_err) << p.name << " in " << p.layout;
        EXPECT_EQ(out, want) << p.name << " in " << p.layout;
        // Entries without a layout may fail or come out short, so for them it is enough that both
        // engines agree. Pages in a layout must also succeed and exceed 1000 bytes; otherwise two
        // engines that both wrote nothing would pass as equal.
        if (std::string(p.layout).empty()) continue;
        EXPECT_EQ(err, "") << p.name;
        EXPECT_GT(out.size(), 1000u) << p.name;
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::config
