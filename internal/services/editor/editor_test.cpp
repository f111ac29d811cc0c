/*
 * Checks the editor from its settings to its storage: form rules, work moved off the event loop,
 * Markdown conversion, the mapping between forms and articles, and the line diff. Most tests are
 * tables of input and expected output passed straight to the function. The test of the pool drives
 * its own io_context and a second thread, since it has to fill the pool while the loop keeps
 * running. The store tests share a fixture over a scratch database, run the writer's coroutines to
 * completion with RunSync and then read the tables back with plain SQL.
 */
#include "internal/services/editor/editor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/helpers/trans.hpp"
#include "internal/repositories/article_writer.hpp"
#include "internal/repositories/repositories.hpp"
#include "internal/services/editor/article.hpp"
#include "internal/services/editor/diff.hpp"
#include "internal/services/editor/form.hpp"
#include "internal/services/editor/markdown.hpp"
#include "internal/services/editor/offload.hpp"
#include "internal/services/env/testing/settings.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/testing/fixture.hpp"
#include "platform/sql/testing/run.hpp"

namespace quillmere::editor {
namespace {

namespace sql = platform::sql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EditorSettingTest, OnOffOrAFailureNamingTheKey) {
  struct Case {
    std::string value;
    bool ok;
    bool on;
  };
  // Blanks around the value are accepted, but another case or another word for yes is refused.
  const Case cases[] = {
      {"", true, false},    {"off", true, false},   {" on ", true, true}, {"on", true, true},
      {"ON", false, false}, {"true", false, false}, {"1", false, false},
  };
  for (const Case& c : cases) {
    env::testing::Settings s;
    s.ArticleEditor = c.value;
    auto on = Enabled(s);
    // This must stop the test on a mismatch, because the lines below read either the value or the
    // error, depending on it.
    ASSERT_EQ(on.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*on, c.on) << c.value;
    } else {
      EXPECT_THAT(on.error().Text(), StartsWith("ARTICLE_EDITOR \"")) << c.value;
    }
    // A refused value also has to read as off through IsOn, which has no way to report an error.
    EXPECT_EQ(IsOn(s), c.on) << c.value;
  }
  env::testing::Settings s;
  // With MediaDir left unset, the default path applies.
  EXPECT_EQ(MediaDir(s), std::filesystem::path("../../var/media"));
  s.MediaDir = "/srv/media";
  EXPECT_EQ(MediaDir(s), std::filesystem::path("/srv/media"));
}

TEST(EditorFormTest, URLSegmentsAndCalendarDates) {
  // The bytes C2 A0 are a no-break space in UTF-8, 7F is a control character and FF cannot occur
  // in UTF-8. The literal with the no-break space is split because a following "b" would be read
  // as another hex digit.
  const std::pair<std::string, bool> urls[] = {
      {"sorting-in-go", true},
      {"сортировка_слиянием", true},
      {"C++17", true},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"100%", false},
      {"a\xC2\xA0"
       "b",
       false},
      {"a\x7F", false},
      {"\xFF", false},
      {".", false},  // a browser resolves /article/. and /article/.. away
      {"..", false},
      {"...", true},
      {".x", true},
      {"x..", true},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(IsURLSegment(url), ok) << url;
  // 2024 is a leap year and 2023 is not, and April has 30 days. The shape is strict as well:
  // two-digit month and day, no blank at the end, and a year such as 0999 is refused.
  const std::pair<std::string, bool> dates[] = {
      {"2026-03-05", true},  {"2024-02-29", true},   {"2023-02-29", false},
      {"2026-13-45", false}, {"2026-04-31", false},  {"0999-01-01", false},
      {"2026-3-5", false},   {"2026-03-05 ", false}, {" ", false},
  };
  for (const auto& [date, ok] : dates) EXPECT_EQ(IsCalendarDate(date), ok) << date;
}

TEST(EditorFormTest, DraftsAndArticlesWithoutCoverPassTheEditorsOwnRulesDoNot) {
  platform::validator::Validator v;
  auto trans = helpers::GetDefaultTranslator(v);
  // The translator is dereferenced below, so the test cannot go on without it.
  ASSERT_TRUE(trans);
  EditorForm ok;
  ok.Title = "Черновик";
  ok.URL = "черновик";
  ok.Text = "# Текст";
  ok.PublishTime = "2026-03-05";
  EXPECT_TRUE(Validate(ok, v, *trans).empty());  // inactive, no cover

  // Starting from the form that just passed ties each message to one of the four fields broken
  // here.
  EditorForm bad = ok;
  bad.URL = "a/b";
  bad.PublishTime = "2026-13-45";
  bad.Image = "images/a.png";
  bad.Title.clear();
  helpers::ErrorMap errors = Validate(bad, v, *trans);
  EXPECT_EQ(errors["ArticleForm.URL"], kURLChars);
  EXPECT_EQ(errors["ArticleForm.PublishTime"], kBadDate);
  EXPECT_EQ(errors["ArticleForm.Image"],
            "Поле «Обложка» должно быть адресом: /media/… или https://…");
  EXPECT_EQ(errors["ArticleForm.Title"], "Заполните поле «Заголовок»");
  // The count shows that the fields left alone, such as the text, add no message of their own.
  EXPECT_EQ(errors.size(), 4u);

  bad = ok;
  bad.URL.clear();  // the form's own rule first: one message per field
  EXPECT_EQ(Validate(bad, v, *trans)["ArticleForm.URL"], "Заполните поле «Адрес (URL)»");
}

// Every message names its field as the form labels it, never by the
// record's own name.
TEST(EditorFormTest, MessagesNameTheFieldsAsTheFormLabelsThem) {
  platform::validator::Validator v;
  auto trans = helpers::GetDefaultTranslator(v);
  ASSERT_TRUE(trans);
  // One character more than the limit of 255.
  const std::string long_text(256, 'x');
  EditorForm empty;
  empty.Format = "markdown";
  EditorForm too_long = empty;
  // The same long text goes into all five limited fields at once.
  too_long.Title = too_long.URL = too_long.PreviewText = too_long.MetaKeywords =
      too_long.MetaDescription = long_text;
  // The text and the date are filled in so that the form breaks the length rules and no others.
  too_long.Text = "x";
  too_long.PublishTime = "2026-03-05";
  const std::pair<EditorForm, helpers::ErrorMap> cases[] = {
      {empty,
       {{"ArticleForm.Title", "Заполните поле «Заголовок»"},
        {"ArticleForm.URL", "Заполните поле «Адрес (URL)»"},
        {"ArticleForm.Text", "Заполните поле «Текст»"},
        {"ArticleForm.PublishTime", "Заполните поле «Дата публикации»"}}},
      {too_long,
       {{"ArticleForm.Title", "Поле «Заголовок» может содержать не больше 255 символов"},
        {"ArticleForm.URL", "Поле «Адрес (URL)» может содержать не больше 255 символов"},
        {"ArticleForm.PreviewText", "Поле «Анонс» может содержать не больше 255 символов"},
        {"ArticleForm.MetaKeywords",
         "Поле «Ключевые слова» может содержать не больше 255 символов"},
        {"ArticleForm.MetaDescription", "Поле «Описание» может содержать не больше 255 символов"}}},
  };
  for (const auto& [form, want] : cases) {
    helpers::ErrorMap got = Validate(form, v, *trans);
    // Comparing whole maps catches an extra message as well as a missing one. The empty form also
    // shows that cover, preview text and meta fields may stay blank.
    EXPECT_EQ(got, want);
  }
}

// Work on the editor's pool: off the caller's thread, back on it after,
// exceptions carried over, and refused with 503 once the pool and its queue
// are full.
TEST(RunOffLoopTest, RunsOnThePoolResumesOnTheCallersThreadAndIsBounded) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  std::thread::id loop, work, after;
  bool carried = false;
  // The holders on several pool threads wait for this one signal, so they use a shared future that
  // more than one thread may wait on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Raised on the pool's threads and read on the test's own, hence atomic.
  std::atomic<int> started{0};
  // One result for each thread and each queue place, so the holders fill the pool exactly.
  std::vector<platform::Error> held(kOffloadThreads + kOffloadQueue);
  platform::Error over;
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a named
  // variable that outlives the run. The same goes for `hold` and `extra` below.
  auto body = [&]() -> asio::awaitable<void> {
    loop = std::this_thread::get_id();
    platform::Error err = co_await RunOffLoop([&] { work = std::this_thread::get_id(); });
    EXPECT_FALSE(err);
    after = std::this_thread::get_id();
    try {
      // An exception thrown on the pool has to surface at the co_await, where an ordinary catch
      // can take it.
      co_await RunOffLoop([] { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      carried = std::string(e.what()) == "from the pool";
    }
  };
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run();
  // The work ran on a thread other than the loop's, while the code after the co_await was back on
  // the loop's thread.
  EXPECT_NE(work, loop);
  EXPECT_EQ(after, loop);
  EXPECT_TRUE(carried);

  // Every thread and queue place taken by work that waits: one more is 503.
  ioc.restart();
  auto hold = [&](std::size_t i) -> asio::awaitable<void> {
    // Each holder blocks its pool thread until the release. Those beyond the number of threads
    // wait in the queue and have not started yet.
    held[i] = co_await RunOffLoop([&] {
      ++started;
      released.wait();
    });
  };
  // The holders are spawned before the loop runs, so they are lined up ahead of the extra one.
  for (std::size_t i = 0; i < held.size(); ++i) asio::co_spawn(ioc, hold(i), asio::detached);
  auto extra = [&]() -> asio::awaitable<void> {
    over = co_await RunOffLoop([] {});
    // The release comes only after the extra call has its answer. If that call were queued instead
    // of refused, it would wait behind holders that wait for this signal, and the test would hang.
    release.set_value();
  };
  std::thread runner([&] {
    // The holders start first (spawned first), then the extra one.
    ioc.run();
  });
  // Waits until every pool thread is occupied, for at most 500 rounds of 2 ms, about a second. The
  // counter cannot pass the number of threads before the release, as the other holders are still
  // queued.
  for (int i = 0; i < 500 && started.load() < static_cast<int>(kOffloadThreads); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Spawned from the test's thread while the runner drives the loop, which an io_context allows.
  asio::co_spawn(ioc, extra(), asio::detached);
  // After the join no other thread touches the results, so they can be read without a lock.
  runner.join();
  EXPECT_EQ(over.StatusCode(), 503);
  // The queued holders must finish without an error too: a full queue delays work, and only work
  // beyond it is refused.
  for (const platform::Error& e : held) EXPECT_FALSE(e);
}

TEST(MarkdownTest, GitHubDialectWithRawHTMLKept) {
  // Each case looks for a fragment, since the converter may put other markup around it. In the
  // last one the invalid byte FF becomes EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", "<table>"},
      {"```cpp\nint x;\n```\n", "<pre><code class=\"language-cpp\">int x;\n</code></pre>"},
      {"~~старое~~", "<del>старое</del>"},
      {"см. https://example.org/x", "<a href=\"https://example.org/x\">https://example.org/x</a>"},
      {"<div class=\"note\">сырой HTML</div>\n", "<div class=\"note\">сырой HTML</div>"},
      {"текст <kbd>Ctrl</kbd>", "<kbd>Ctrl</kbd>"},
      {"a \xFF b", "a \xEF\xBF\xBD b"},
  };
  for (const auto& [md, want] : cases) EXPECT_THAT(MarkdownToHTML(md), HasSubstr(want)) << md;
  // A code fence counts as highlighted only when it names a language.
  EXPECT_TRUE(HasHighlightedCode(MarkdownToHTML("```go\nx\n```")));
  EXPECT_FALSE(HasHighlightedCode(MarkdownToHTML("```\nx\n```")));
}

// The publication time a save stores: the stored one for the stored day,
// the time of the save for today, midnight for any other day.
TEST(EditorArticleTest, PublicationTimeKeepsTheStoredTimeOfTheStoredDay) {
  // The three fixed cases are the stored day, which keeps 14:30:00, the day after it, which gets
  // midnight, and a past day with nothing stored, which gets midnight as well.
  EXPECT_EQ(PublishTime("2021-03-05", "2021-03-05 14:30:00"), "2021-03-05 14:30:00");
  EXPECT_EQ(PublishTime("2021-03-06", "2021-03-05 14:30:00"), "2021-03-06 00:00:00");
  EXPECT_EQ(PublishTime("2021-03-05", ""), "2021-03-05 00:00:00");
  const std::string today = Today();
  ASSERT_EQ(today.size(), 10u);
  const std::string now = PublishTime(today, "");
  // The clock part depends on when the test runs, so only the date in front and the full length of
  // 19 are checked.
  EXPECT_THAT(now, StartsWith(today + " "));
  EXPECT_EQ(now.size(), 19u);
}

// A form makes its stored article: Markdown turned into HTML with its source
// kept, HTML kept as it is, empty optional texts stored as NULL; the stored
// article's form is made back from it, and a preview of a form whose date is
// no calendar date shows today.
TEST(EditorArticleTest, AFormMakesItsStoredArticleAndBack) {
  // The format is not set here; the checks below rely on a new form being Markdown.
  EditorForm form;
  form.Title = "Заголовок";
  form.URL = "первая";
  form.Text = "~~старое~~";
  form.Image = "/media/a.png";
  form.IsActive = true;
  form.PublishTime = "2021-03-05";
  // Given out of order on purpose: the written tags are expected sorted, as 1 and 2.
  form.Tags = {2, 1};
  repositories::ArticleWrite w = ToWrite(form, 7, "2021-03-05 00:00:00");
  EXPECT_EQ(w.article.ID, 7);
  EXPECT_THAT(w.article.Text, HasSubstr("<del>старое</del>"));
  EXPECT_TRUE(w.markdown.Valid);
  EXPECT_EQ(w.markdown.String, "~~старое~~");
  EXPECT_TRUE(w.article.Image.Valid);
  // The preview text and description were never filled in, so they must come out as NULL and not
  // as empty strings.
  EXPECT_FALSE(w.article.PreviewText.Valid);
  EXPECT_FALSE(w.article.MetaDescription.Valid);
  EXPECT_THAT(w.tags, ElementsAre(1, 2));

  // The way back takes the write's own article and source. Of the tags only the IDs return to the
  // form, so their names and URLs do not matter here.
  auto back = FormOf(w.article, w.markdown, {{1, "Go", "go"}, {2, "SQL", "sql"}});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Text, form.Text);
  EXPECT_TRUE(back->IsMarkdown());
  EXPECT_EQ(back->PublishTime, "2021-03-05");
  EXPECT_EQ(back->Tags, form.Tags);

  form.Format = "html";
  form.Text = "<p>как есть</p>";
  // The whole write is replaced, so the Markdown source of the first round cannot linger and make
  // the HTML article look like Markdown.
  w = ToWrite(form, 7, "2021-03-05 00:00:00");
  EXPECT_EQ(w.article.Text, "<p>как есть</p>");
  EXPECT_FALSE(w.markdown.Valid);
  back = FormOf(w.article, w.markdown, {});
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->IsMarkdown());
  EXPECT_EQ(back->Text, "<p>как есть</p>");

  // Not a date at all, so FormOf has to fail instead of returning a half-filled form.
  w.article.PublishTime = "вчера";
  EXPECT_FALSE(FormOf(w.article, w.markdown, {}));

  // February 30 has the right shape but is no calendar date, so the preview falls back to today at
  // midnight.
  form.PublishTime = "2021-02-30";
  EXPECT_EQ(Previewed(form, 0).PublishTime, Today() + " 00:00:00");
}

// Builds the query that lists an article's tag IDs as one text such as "1,2". The fixed order
// keeps the comparison independent of how the rows were inserted.
std::string fmt_links(std::int64_t id) {
  return "SELECT GROUP_CONCAT(tag_id ORDER BY tag_id) FROM article_tag WHERE article_id = " +
         std::to_string(id);
}

// Gives each test a scratch database that already holds tags 1 and 2, with helpers to run
// statements, read a single value and build an article to write.
class EditorStoreTest : public sql::testing::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the scratch database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Load("INSERT INTO tag (id, tag, url) VALUES (1, 'Go', 'go'), (2, 'SQL', 'sql');");
  }
  // A failed assertion leaves only this helper; the calling test is marked as failed but carries
  // on.
  void Load(std::string_view text) { ASSERT_FALSE(scratch_->Exec(text)) << text; }
  std::string Value(std::string_view q) {
    auto v = scratch_->Value(q);
    // A failed query comes back as text, so it shows up in the comparison that expected a value.
    return v ? *v : "error: " + v.error().Text();
  }
  // The ID and the active flag are left alone: an update must set the ID itself, and the article
  // counts as a draft.
  static repositories::ArticleWrite Write(std::string url, std::vector<std::int64_t> tags) {
    repositories::ArticleWrite w;
    w.article.URL = std::move(url);
    w.article.Title = "Заголовок";
    w.article.PublishTime = "2026-03-05 10:00:00";
    w.article.Text = "<p>x</p>";
    w.markdown = {"x", true};
    w.tags = std::move(tags);
    return w;
  }
};

TEST_F(EditorStoreTest, WritesReplaceTheTagLinksInOneTransaction) {
  repositories::articleWriter w(*db_);
  auto id = sql::testing::RunSync(w.Create(platform::Context(), Write("a", {1, 2, 99})));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(Value(fmt_links(*id)), "1,2");  // the unknown tag 99 is dropped
  EXPECT_EQ(Value("SELECT text_markdown FROM article"), "x");

  repositories::ArticleWrite changed = Write("b", {2});
  changed.article.ID = *id;
  // Clearing the source must store NULL, not an empty text. ISNULL then gives 1, which is the "1"
  // in the expected "b:1".
  changed.markdown = {};
  ASSERT_FALSE(sql::testing::RunSync(w.Update(platform::Context(), changed)));
  EXPECT_EQ(Value(fmt_links(*id)), "2");
  EXPECT_EQ(Value("SELECT CONCAT(url, ':', ISNULL(text_markdown)) FROM article"), "b:1");

  // A second article with the URL: refused whole, no stray link rows.
  auto dup = sql::testing::RunSync(w.Create(platform::Context(), Write("B", {1})));
  ASSERT_FALSE(dup);
  // The stored URL is "b" and the new one "B", so the key is expected to treat URLs that differ
  // only in case as the same.
  EXPECT_EQ(sql::ServerErrorNumber(dup.error()), sql::kDuplicateEntry);
  // The one row left is the first article's link to tag 2. The refused article's link to tag 1
  // must have gone with it.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM article_tag"), "1");

  auto list = sql::testing::RunSync(w.GetAllWithDrafts(platform::Context()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The article was never made active, so finding it here shows that the list includes drafts.
  EXPECT_FALSE((*list)[0].IsActive);

  // Deleting the article has to take its tag links along, which the two counts below confirm.
  ASSERT_FALSE(sql::testing::RunSync(w.Delete(platform::Context(), *id)));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM article"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM article_tag"), "0");
  auto gone = sql::testing::RunSync(w.GetMarkdown(platform::Context(), *id));
  ASSERT_FALSE(gone);
  // Asking for the source of a deleted article gives the error for no rows, which callers can tell
  // apart from a failed query.
  EXPECT_TRUE(gone.error() == sql::NoRowsError);
}

TEST_F(EditorStoreTest, StartAddsTheKeyOnlyWithoutDuplicates) {
  env::testing::Settings s;
  // The folder sits two levels deep and its parent does not exist yet, so Prepare has to create
  // both. The scratch database's name keeps separate runs apart.
  s.MediaDir =
      (std::filesystem::temp_directory_path() / ("qm_media_" + scratch_->name()) / "m").string();
  // An older database: no source column, no unique key, two articles on one URL.
  Load(
      "ALTER TABLE article DROP INDEX article_url_unique, DROP COLUMN text_markdown;"
      "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
      "(1, 'same', '2021-01-01 00:00:00', 't', 't', 1), (2, 'same', '2021-01-01 00:00:00', 't', "
      "'t', 1);");
  platform::Error err = Prepare(s, *db_);
  // The message arrives exactly as written, without the "schema:" prefix that database errors get.
  EXPECT_EQ(err.Text(),
            "ARTICLE_EDITOR: 2 articles share the URL \"same\"; the editor needs article.url to "
            "be unique: give each article its own URL, then start again");
  // The folder is made before the schema is checked, so it exists even though the start failed.
  EXPECT_TRUE(std::filesystem::is_directory(s.MediaDir));
  Load("UPDATE article SET url = 'other' WHERE id = 2;");
  // With the duplicate renamed, the same call now goes through and adds the key.
  ASSERT_FALSE(Prepare(s, *db_));
  // The condition non_unique = 0 makes sure the index really enforces uniqueness and does not
  // merely carry the name.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = "
                  "DATABASE() AND index_name = 'article_url_unique' AND non_unique = 0"),
            "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                  "DATABASE() AND table_name = 'article' AND column_name = 'text_markdown'"),
            "1");
  ASSERT_FALSE(Prepare(s, *db_));  // a second start changes nothing
  // Removes the parent folder, and the media folder inside it, so nothing is left in the temporary
  // directory.
  std::filesystem::remove_all(std::filesystem::path(s.MediaDir).parent_path());
}

}  // namespace
}  // namespace quillmere::editor

namespace quillmere::editor {
namespace {

// A diff as one text: "  " kept, "- " removed, "+ " added, a line each.
std::string Shown(const std::vector<DiffLine>& lines) {
  std::string out;
  for (const DiffLine& l : lines) {
    out += l.kind == DiffLine::kSame ? "  " : l.kind == DiffLine::kRemoved ? "- " : "+ ";
    out += l.text + "\n";
  }
  return out;
}

TEST(DiffTest, LinesKeptRemovedAndAdded) {
  const struct {
    std::string before, after, want;
  } cases[] = {
      {"", "", ""},
      {"a\nb\n", "a\nb\n", "  a\n  b\n"},
      {"a\nb\nc", "a\nc", "  a\n- b\n  c\n"},
      {"a\nc", "a\nb\nc", "  a\n+ b\n  c\n"},
      {"a\nb\nc", "a\nB\nc", "  a\n- b\n+ B\n  c\n"},
      {"x\ny", "", "- x\n- y\n"},
      {"", "новая\nстрока", "+ новая\n+ строка\n"},
      {"a\r\nb\r\n", "a\nb\n", "  a\n  b\n"},
      {"1\n2\n3\n4\n5", "0\n1\n3\n5\n6", "+ 0\n  1\n- 2\n  3\n- 4\n  5\n+ 6\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(DiffLines(c.before, c.after)), c.want) << c.before << " -> " << c.after;
  }
}

// Past the bound the middle goes as a whole; the lines still all show.
TEST(DiffTest, AHugeMiddleIsShownWhole) {
  std::string before = "head\n", after = "head\n";
  // The loop includes the bound itself, giving 2001 lines on each side, one more than the table
  // accepts. The prefixes "a" and "b" keep those lines from matching each other.
  for (std::size_t i = 0; i <= kMaxDiffLines; ++i) {
    const std::string n = std::to_string(i);
    before.append("b").append(n).append("\n");
    after.append("a").append(n).append("\n");
  }
  std::vector<DiffLine> d = DiffLines(before + "tail", after + "tail");
  // Two middles of 2001 lines plus the shared head and tail make 4004 entries.
  ASSERT_EQ(d.size(), 2 * (kMaxDiffLines + 1) + 2);
  EXPECT_EQ(d.front().kind, DiffLine::kSame);
  EXPECT_EQ(d[1].kind, DiffLine::kRemoved);
  // Entry 0 is the head and entries 1 to 2001 are the removed lines, so the first added line is at
  // 2002.
  EXPECT_EQ(d[kMaxDiffLines + 2].kind, DiffLine::kAdded);
  EXPECT_EQ(d.back().text, "tail");
}

}  // namespace
}  // namespace quillmere::editor

namespace quillmere::editor {
namespace {

// Footnotes with one numbering and links back; headings with anchors from
// their text, unique in the article; a table of contents from three
// headings on, none below.
TEST(MarkdownTest, FootnotesAnchorsAndContents) {
  // The repeated heading must get the suffix "-2", and the one with code and bold text must lose
  // its markup in both anchor and contents. Four headings are enough for a table of contents.
  const std::string html = MarkdownToHTML(
      "# Введение\n\nТекст[^a] и ещё[^b].\n\n## Щука и ёрш\n\n## Щука и ёрш\n\n### `код` "
      "& <b>жирный</b>\n\n[^a]: Первая.\n[^b]: Вторая.\n");
  for (std::string_view want : {
           "<h1 id=\"vvedenie\">",
           "<h2 id=\"shhuka-i-yorsh\">",
           "<h2 id=\"shhuka-i-yorsh-2\">",
           "<h3 id=\"kod-zhirnyj\">",
           "<a href=\"#fn-a\" id=\"fnref-a\" data-footnote-ref>1</a>",
           "<a href=\"#fn-b\" id=\"fnref-b\" data-footnote-ref>2</a>",
           "<a href=\"#fnref-a\" class=\"footnote-backref\" data-footnote-backref "
           "aria-label=\"Вернуться к тексту\">",
           "<li class=\"toc__item toc__item--1\"><a href=\"#vvedenie\">Введение</a></li>",
           "<li class=\"toc__item toc__item--3\"><a href=\"#kod-zhirnyj\">код &amp; жирный</a>",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want << "\n" << html;
  }
  // The contents come before everything else, the first heading included.
  EXPECT_TRUE(html.starts_with("<nav class=\"toc\""));
  // The link back has a Russian label, so this English phrase must not appear anywhere.
  EXPECT_EQ(html.find("Back to content"), std::string::npos);

  // Two headings are one short of a table of contents. The second has no letters or digits to
  // build an anchor from and gets the fixed name "razdel".
  const std::string two = MarkdownToHTML("## Один\n\n## !!!\n");
  EXPECT_EQ(two.find("class=\"toc\""), std::string::npos);
  EXPECT_NE(two.find("<h2 id=\"odin\">"), std::string::npos);
  EXPECT_NE(two.find("<h2 id=\"razdel\">"), std::string::npos);
}

// A heading never takes an id the page already has around the text (the
// skip link's target, the sidebars, the contents' title) nor one that looks
// like a footnote's.
TEST(MarkdownTest, HeadingAnchorsLeaveThePageAndFootnoteIdsAlone) {
  // An id the page already uses counts as the first of its name, so the heading gets "-2". One
  // that resembles a footnote's id gets "h-" in front instead, because a number at the end would
  // still look like a footnote.
  const std::pair<std::string, std::string> cases[] = {
      {"## Content\n", "<h2 id=\"content-2\">"},
      {"## Sidebar new\n", "<h2 id=\"sidebar-new-2\">"},
      {"## Toc title\n", "<h2 id=\"toc-title-2\">"},
      {"## FN 1\n\nТекст[^1].\n\n[^1]: Сноска.\n", "<h2 id=\"h-fn-1\">"},
      {"## fnref 1\n", "<h2 id=\"h-fnref-1\">"},
  };
  for (const auto& [md, want] : cases) {
    EXPECT_NE(MarkdownToHTML(md).find(want), std::string::npos) << md;
  }
}

}  // namespace
}  // namespace quillmere::editor
