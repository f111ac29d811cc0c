/*
 * Runs the article and tag stores against a scratch database and checks the records and the exact
 * errors they return. Each test fills the tables with plain SQL through the scratch connection,
 * calls a store method, lets RunSync drive the coroutine to its end and compares the result. The
 * expected lists and counts are worked out by hand from two shared sets of rows, so a change to
 * those rows moves many expectations at once. Both stores are built without the scheduled flag, so
 * publication times affect only the order of the lists here.
 */
#include "internal/repositories/repositories.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sql/db.hpp"
#include "platform/sql/testing/fixture.hpp"
#include "platform/sql/testing/run.hpp"

namespace quillmere::repositories {
namespace {

namespace sql = platform::sql;
using platform::Context;
using sql::testing::RunSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Articles of the fixture. Every column holds a value of its own, so a column
// read into the wrong field shows.
constexpr std::string_view kArticles =
    "INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, "
    "meta_desc, is_active) VALUES "
    "(1, 'first', '2021-03-05 10:00:00', 'Первая', '<p>один</p>', 'превью 1', '/img/1.png', "
    "'k1', 'd1', 1),"
    "(2, 'second', '2022-09-14 08:05:00', 'Вторая', '<p>два</p>', NULL, NULL, NULL, NULL, 1),"
    "(3, 'hidden', '2023-01-01 00:00:00', 'Скрытая', '<p>три</p>', 'превью 3', '/img/3.png', "
    "'k3', 'd3', 0),"
    "(4, 'third', '2020-02-29 23:59:59', 'Третья', '<p>четыре</p>', '', '', '', '', 1);";

// Tags: 1 linked to active articles (one of them twice), 2 only to the
// inactive article, 3 to nothing; link 4 names a tag that does not exist.
constexpr std::string_view kTags =
    "INSERT INTO tag (id, tag, url) VALUES (1, 'Алгоритмы', 'algorithms'), (2, 'Черновики', "
    "'drafts'), (3, 'Пустой', 'empty');"
    "INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1), (2, 1), (4, 1), (3, 2), "
    "(3, 1), (1, 4);";

// Gives each test both stores over the database of the base fixture. The tables start without
// rows, and a test loads only what it needs.
class RepositoryTest : public sql::testing::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // The base set-up may skip the test or fail; db_ must not be dereferenced then, and the stores
    // stay null.
    if (IsSkipped() || HasFatalFailure()) return;
    articles_ = std::make_unique<articleRepository>(*db_);
    tags_ = std::make_unique<tagRepository>(*db_);
  }

  // Exec returns an error that is false on success. ASSERT_ macros need a function returning void;
  // on failure they leave Load itself and print the statement.
  void Load(std::string_view sql) { ASSERT_FALSE(scratch_->Exec(sql)) << sql; }

  // Keeps the order and any repeats, so a test can check the sorting and duplicate entries with
  // ElementsAre.
  static std::vector<std::int64_t> IDs(const std::vector<models::ArticlePreview>& v) {
    std::vector<std::int64_t> out;
    for (const auto& p : v) out.push_back(p.ID);
    return out;
  }
  static std::vector<std::int64_t> IDs(const std::vector<models::Tag>& v) {
    std::vector<std::int64_t> out;
    for (const auto& t : v) out.push_back(t.ID);
    return out;
  }

  std::unique_ptr<articleRepository> articles_;
  std::unique_ptr<tagRepository> tags_;
};

// An empty table is a successful read with no rows. Only the single-record reads treat a missing
// row as an error, as MissingRecordsGiveNoRowsErrorUnwrapped shows.
TEST_F(RepositoryTest, EmptyTablesGiveEmptyListsNotErrors) {
  auto previews = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_TRUE(previews) << previews.error().Text();
  EXPECT_THAT(*previews, IsEmpty());
  auto by_tag = RunSync(articles_->GetPreviewByTagID(Context(), 1));
  ASSERT_TRUE(by_tag);
  EXPECT_THAT(*by_tag, IsEmpty());
  for (bool used : {false, true}) {
    auto tags = used ? RunSync(tags_->GetAllUsed(Context())) : RunSync(tags_->GetAll(Context()));
    ASSERT_TRUE(tags) << tags.error().Text();
    EXPECT_THAT(*tags, IsEmpty());
  }
  auto by_article = RunSync(tags_->GetByArticleID(Context(), 1));
  ASSERT_TRUE(by_article);
  EXPECT_THAT(*by_article, IsEmpty());
}

TEST_F(RepositoryTest, AllPreviewListsActiveArticlesNewestFirst) {
  Load(kArticles);
  auto previews = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_TRUE(previews) << previews.error().Text();
  // Articles 2, 1 and 4 date from 2022, 2021 and 2020. Article 3 is the newest of all but
  // inactive, so a lost is_active condition would put it first.
  EXPECT_THAT(IDs(*previews), ElementsAre(2, 1, 4));
  const models::ArticlePreview& second = (*previews)[0];
  EXPECT_EQ(second.URL, "second");
  EXPECT_EQ(second.Title, "Вторая");
  EXPECT_EQ(second.PublishTime, "2022-09-14 08:05:00");
  // Article 2 stores NULL in both columns, which must stay distinct from the empty texts of
  // article 4 checked below.
  EXPECT_FALSE(second.PreviewText.Valid);
  EXPECT_FALSE(second.Image.Valid);
  const models::ArticlePreview& first = (*previews)[1];
  EXPECT_EQ(first.PreviewText.String, "превью 1");
  EXPECT_TRUE(first.PreviewText.Valid);
  EXPECT_EQ(first.Image.String, "/img/1.png");
  // An empty stored text is present and empty.
  const models::ArticlePreview& third = (*previews)[2];
  EXPECT_TRUE(third.PreviewText.Valid);
  EXPECT_EQ(third.PreviewText.String, "");
  EXPECT_EQ(third.PublishTime, "2020-02-29 23:59:59");
}

TEST_F(RepositoryTest, NoActiveArticleGivesAnEmptyList) {
  Load(kArticles);
  Load("UPDATE article SET is_active = 0");
  auto previews = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_TRUE(previews);
  EXPECT_THAT(*previews, IsEmpty());
}

TEST_F(RepositoryTest, PreviewsByTagSkipInactiveAndRepeatDuplicateLinks) {
  Load(kArticles);
  Load(kTags);
  auto algorithms = RunSync(articles_->GetPreviewByTagID(Context(), 1));
  ASSERT_TRUE(algorithms) << algorithms.error().Text();
  // Tag 1 is linked to articles 1, 2, 2, 4 and 3. Dropping the inactive 3 and sorting by date
  // leaves 2, 2, 1, 4, with the double link of article 2 kept.
  EXPECT_THAT(IDs(*algorithms), ElementsAre(2, 2, 1, 4));
  EXPECT_EQ((*algorithms)[0].Title, "Вторая");
  // Tag 2 hangs only on the inactive article 3, so its list is empty although the link exists.
  auto drafts = RunSync(articles_->GetPreviewByTagID(Context(), 2));
  ASSERT_TRUE(drafts);
  EXPECT_THAT(*drafts, IsEmpty());
}

TEST_F(RepositoryTest, SingleArticleReadsEveryColumnIntoItsField) {
  Load(kArticles);
  // Both lookups must give the same record. Article 3 serves here because all its nullable columns
  // are filled, each with its own value, and because it is inactive.
  for (bool by_url : {true, false}) {
    auto a = by_url ? RunSync(articles_->GetByURL(Context(), "hidden"))
                    : RunSync(articles_->GetByID(Context(), 3));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->ID, 3);
    EXPECT_EQ(a->URL, "hidden");
    EXPECT_EQ(a->Title, "Скрытая");
    EXPECT_EQ(a->PublishTime, "2023-01-01 00:00:00");
    EXPECT_EQ(a->Text, "<p>три</p>");
    EXPECT_EQ(a->PreviewText.String, "превью 3");
    EXPECT_TRUE(a->PreviewText.Valid);
    EXPECT_FALSE(a->IsActive);  // inactive articles are returned too
    EXPECT_EQ(a->Image.String, "/img/3.png");
    EXPECT_EQ(a->MetaKeywords.String, "k3");
    EXPECT_EQ(a->MetaDescription.String, "d3");
  }
  // Article 2 is the counterpart: its four nullable columns are NULL and its flag is set.
  auto active = RunSync(articles_->GetByID(Context(), 2));
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->IsActive);
  EXPECT_FALSE(active->Image.Valid);
  EXPECT_FALSE(active->MetaKeywords.Valid);
  EXPECT_FALSE(active->MetaDescription.Valid);
  EXPECT_FALSE(active->PreviewText.Valid);
}

TEST_F(RepositoryTest, MissingRecordsGiveNoRowsErrorUnwrapped) {
  Load(kArticles);
  Load(kTags);
  auto by_url = RunSync(articles_->GetByURL(Context(), "nope"));
  ASSERT_FALSE(by_url);
  // The error has to compare equal to NoRowsError itself, so that a caller can tell a missing
  // record from a failed read without looking at the text.
  EXPECT_TRUE(by_url.error() == sql::NoRowsError);
  auto by_id = RunSync(articles_->GetByID(Context(), 999));
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(by_id.error() == sql::NoRowsError);
  auto tag_by_url = RunSync(tags_->GetByURL(Context(), "nope"));
  ASSERT_FALSE(tag_by_url);
  EXPECT_TRUE(tag_by_url.error() == sql::NoRowsError);
  auto tag_by_id = RunSync(tags_->GetByID(Context(), 999));
  ASSERT_FALSE(tag_by_id);
  EXPECT_TRUE(tag_by_id.error() == sql::NoRowsError);
}

TEST_F(RepositoryTest, UrlArgumentIsBoundNeverSpliced) {
  Load(
      "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
      "(10, 'it''s?', '2021-01-01 00:00:00', 'Кавычка', 't', 1),"
      "(11, 'статья-про-\"кавычки\"', '2021-01-02 00:00:00', 'Кириллица', 't', 1);");
  // The address holds both a quote and a question mark, so it is found only if neither is taken as
  // part of the statement.
  auto quote = RunSync(articles_->GetByURL(Context(), "it's?"));
  ASSERT_TRUE(quote) << quote.error().Text();
  EXPECT_EQ(quote->ID, 10);
  auto cyrillic = RunSync(articles_->GetByURL(Context(), "статья-про-\"кавычки\""));
  ASSERT_TRUE(cyrillic) << cyrillic.error().Text();
  EXPECT_EQ(cyrillic->ID, 11);
  // Spliced into the text, the first two would widen the condition or cut off its end and could
  // return some article. Bound as values, they are addresses that no article has.
  for (std::string attack : {"' OR '1'='1", "x' OR 1=1 -- ", "?"}) {
    auto none = RunSync(articles_->GetByURL(Context(), attack));
    ASSERT_FALSE(none) << attack;
    EXPECT_TRUE(none.error() == sql::NoRowsError) << attack;
  }
}

// Every field of each article, ordered by id, as one text per article.
std::vector<std::string> Fields(std::vector<models::Article> v) {
  // A batch read and single reads may return the articles in different orders, so both are sorted
  // before they are compared.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::vector<std::string> out;
  for (const models::Article& a : v) {
    // The quotes keep a NULL apart from an empty text: one prints as null, the other as ''.
    auto n = [](const models::NullableString& s) {
      return s.Valid ? "'" + s.String + "'" : "null";
    };
    out.push_back(fmt::format("{} {} {} {} {} {} {} {} {} {}", a.ID, a.URL, a.Title, a.PublishTime,
                              a.Text, n(a.PreviewText), a.IsActive, n(a.Image), n(a.MetaKeywords),
                              n(a.MetaDescription)));
  }
  return out;
}

// The articles of many addresses read in a few statements are those one
// read per address finds (the interface's own GetByURLs), each once: across
// statements, whatever the letter case, the inactive ones too; what does
// not convert, or is not there, is left out.
TEST_F(RepositoryTest, ArticlesByURLsAreThoseFoundOneByOne) {
  Load(kArticles);
  // Article 30 has the flag 2, which does not convert to bool; it stands for the row that costs
  // only itself.
  std::string many =
      "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
      "(30, 'two', '2021-01-01 00:00:00', 'Два', 't', 2)";
  std::vector<std::string> crowd;
  // The loop runs from 100 to 306 and makes 207 articles, enough for two full statements and part
  // of a third. The ids start at 100 to stay clear of 1 to 4 and 30.
  for (int i = 100; i < 100 + 2 * static_cast<int>(articleRepository::kURLsPerRead) + 7; ++i) {
    many += fmt::format(", ({0}, 'n{0}', '2021-01-01 00:00:00', 'Заметка {0}', 't{0}', 1)", i);
    crowd.push_back(fmt::format("n{}", i));
  }
  Load(many + ";");
  crowd.push_back("first");
  // The crowd now has 209 addresses, read as 100, 100 and 9. Address n150 is in the first
  // statement and N150 in the last, so only the set kept across statements can drop the repeat;
  // 208 articles remain.
  crowd.push_back("N150");  // n150 once more, in another statement
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::size_t found;
  };
  const Case cases[] = {
      {"none asked", {}, 0},
      {"one", {"first"}, 1},
      {"inactive too", {"first", "hidden", "second"}, 3},
      {"letter case aside", {"FIRST", "Third"}, 2},
      {"one twice", {"first", "First"}, 1},
      {"missing", {"nope", "second", ""}, 1},
      {"does not convert", {"two", "first"}, 1},
      {"bound, never spliced", {"' OR '1'='1", "x') OR 1=1 -- ", "?", "first"}, 1},
      {"over several statements", crowd, crowd.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = RunSync(articles_->GetByURLs(Context(), c.urls));
    // The qualified name switches off virtual dispatch, so this runs the interface's version and
    // not the batch one under test.
    auto one_by_one = RunSync(articles_->IArticleRepository::GetByURLs(Context(), c.urls));
    ASSERT_TRUE(batch) << batch.error().Text();
    ASSERT_TRUE(one_by_one) << one_by_one.error().Text();
    EXPECT_EQ(batch->size(), c.found);
    EXPECT_EQ(Fields(*batch), Fields(*one_by_one));
  }
  // Without the table the statement fails, yet the call still succeeds with an empty list.
  Load("DROP TABLE article;");
  auto gone = RunSync(articles_->GetByURLs(Context(), {"first"}));
  ASSERT_TRUE(gone);
  EXPECT_THAT(*gone, IsEmpty());
}

TEST_F(RepositoryTest, NullTitleFailsTheWholeList) {
  Load(kArticles);
  // The column has to be made nullable before it can hold the NULL. Article 4 is the oldest, so in
  // the lists the error comes after good rows have been read, and those must be dropped too.
  Load(
      "ALTER TABLE article MODIFY title VARCHAR(255) NULL; UPDATE article SET title = NULL "
      "WHERE id = 4;");
  // Title is the fourth column, index 3 counting from 0, in the preview statements and in the full
  // one alike, so one text fits all three reads.
  const std::string want =
      "sql: Scan error on column index 3, name \"title\": converting NULL to string is "
      "unsupported";
  auto all = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), want);
  Load(kTags);
  auto by_tag = RunSync(articles_->GetPreviewByTagID(Context(), 1));
  ASSERT_FALSE(by_tag);
  EXPECT_EQ(by_tag.error().Text(), want);
  auto one = RunSync(articles_->GetByID(Context(), 4));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), want);
}

TEST_F(RepositoryTest, NullTagNameFailsTheTagList) {
  Load(
      "ALTER TABLE tag MODIFY tag VARCHAR(255) NULL;"
      "INSERT INTO tag (id, tag, url) VALUES (1, 'a', 'a'), (2, NULL, 'b');");
  auto all = RunSync(tags_->GetAll(Context()));
  ASSERT_FALSE(all);
  // The index is 2 because the statement selects id, url, tag, in an order other than that of the
  // INSERT above.
  EXPECT_EQ(all.error().Text(),
            "sql: Scan error on column index 2, name \"tag\": converting NULL to string is "
            "unsupported");
}

TEST_F(RepositoryTest, ZeroDateIsReadAsText) {
  // The strict modes of the server can refuse a zero date, so the mode is cleared for this session
  // before the insert. The store reads the time as text, and no date conversion can reject it.
  Load(
      "SET SESSION sql_mode = '';"
      "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
      "(20, 'zero', '0000-00-00 00:00:00', 'Ноль', 't', 1);");
  auto a = RunSync(articles_->GetByID(Context(), 20));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->PublishTime, "0000-00-00 00:00:00");
  auto all = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].PublishTime, "0000-00-00 00:00:00");
}

TEST_F(RepositoryTest, ActiveFlagOtherThanZeroOrOneIsAConversionError) {
  Load(
      "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
      "(30, 'two', '2021-01-01 00:00:00', 'Два', 't', 2);");
  auto a = RunSync(articles_->GetByURL(Context(), "two"));
  ASSERT_FALSE(a);
  // The flag is the last of the ten columns, hence index 9.
  EXPECT_EQ(a.error().Text(),
            "sql: Scan error on column index 9, name \"is_active\": couldn't convert \"2\" into "
            "type bool");
}

TEST_F(RepositoryTest, UsedTagsAreThoseOfActiveArticlesOnce) {
  Load(kArticles);
  Load(kTags);
  auto all = RunSync(tags_->GetAll(Context()));
  ASSERT_TRUE(all);
  EXPECT_THAT(IDs(*all), UnorderedElementsAre(1, 2, 3));
  auto used = RunSync(tags_->GetAllUsed(Context()));
  ASSERT_TRUE(used) << used.error().Text();
  // Tag 1 has links to three active articles but is listed once. Tag 2 has only the inactive
  // article, tag 3 has no link, and link 4 finds no tag.
  ASSERT_THAT(IDs(*used), ElementsAre(1));
  EXPECT_EQ((*used)[0].Tag, "Алгоритмы");
  EXPECT_EQ((*used)[0].URL, "algorithms");
  // IsUsed counts links whatever the state of the article, so tag 2 is used here although
  // GetAllUsed leaves it out. The unknown id 99 gives false, not an error.
  for (auto [id, want] : {std::pair{1, true}, {2, true}, {3, false}, {99, false}}) {
    auto is_used = RunSync(tags_->IsUsed(Context(), id));
    ASSERT_TRUE(is_used) << is_used.error().Text();
    EXPECT_EQ(*is_used, want) << id;
  }
}

TEST_F(RepositoryTest, TagsOfAnArticle) {
  Load(kArticles);
  Load(kTags);
  // Article 3 is inactive: its tags are listed all the same.
  auto hidden = RunSync(tags_->GetByArticleID(Context(), 3));
  ASSERT_TRUE(hidden);
  EXPECT_THAT(IDs(*hidden), UnorderedElementsAre(1, 2));
  // A duplicate link gives a duplicate entry.
  auto twice = RunSync(tags_->GetByArticleID(Context(), 2));
  ASSERT_TRUE(twice);
  EXPECT_THAT(IDs(*twice), ElementsAre(1, 1));
  // The link to a tag id without a row is dropped by the join.
  auto first = RunSync(tags_->GetByArticleID(Context(), 1));
  ASSERT_TRUE(first);
  EXPECT_THAT(IDs(*first), ElementsAre(1));
}

TEST_F(RepositoryTest, TagByUrlAndID) {
  Load(kTags);
  auto by_url = RunSync(tags_->GetByURL(Context(), "drafts"));
  ASSERT_TRUE(by_url);
  EXPECT_EQ(by_url->ID, 2);
  EXPECT_EQ(by_url->Tag, "Черновики");
  EXPECT_EQ(by_url->URL, "drafts");
  auto by_id = RunSync(tags_->GetByID(Context(), 3));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Tag, "Пустой");
  EXPECT_EQ(by_id->URL, "empty");
}

TEST_F(RepositoryTest, AddIgnoresTheIDAndStoresTextsUnchanged) {
  // The texts hold quotes, question marks, Cyrillic letters and SQL of their own; each must come
  // back exactly as it was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Алгоритмы", "algorithms"},
      {"O'Reilly \"книги\"", "o'reilly-\"books\""},
      {"Вопрос?", "вопрос?"},
      {"'; DROP TABLE tag; --", "drop"},
  };
  for (const auto& [name, url] : cases) {
    models::Tag m;
    // A set ID must have no effect: the row read back has another one, and the count at the end
    // finds no tag 42.
    m.ID = 42;
    m.Tag = name;
    m.URL = url;
    platform::Error err = RunSync(tags_->Add(Context(), m));
    ASSERT_FALSE(err) << err.Text();
    auto back = RunSync(tags_->GetByURL(Context(), url));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_NE(back->ID, 42);
    EXPECT_EQ(back->Tag, name);
    EXPECT_EQ(back->URL, url);
  }
  auto all = RunSync(tags_->GetAll(Context()));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), cases.size());
  auto count = scratch_->Value("SELECT COUNT(*) FROM tag WHERE id = 42");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, "0");
}

TEST_F(RepositoryTest, UpdateChangesOneTagAndIgnoresUnknownIDs) {
  Load(kTags);
  models::Tag m{2, "Заметки", "notes"};
  ASSERT_FALSE(RunSync(tags_->Update(Context(), m)));
  auto back = RunSync(tags_->GetByID(Context(), 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tag, "Заметки");
  EXPECT_EQ(back->URL, "notes");

  models::Tag ghost{77, "Призрак", "ghost"};
  // An update that matches no row is a success. The checks that follow make sure it did not insert
  // the tag either.
  EXPECT_FALSE(RunSync(tags_->Update(Context(), ghost)));
  auto all = RunSync(tags_->GetAll(Context()));
  ASSERT_TRUE(all);
  EXPECT_THAT(IDs(*all), UnorderedElementsAre(1, 2, 3));
  auto ghost_url = RunSync(tags_->GetByURL(Context(), "ghost"));
  EXPECT_FALSE(ghost_url);
}

TEST_F(RepositoryTest, DeleteLeavesTheLinks) {
  Load(kArticles);
  Load(kTags);
  ASSERT_FALSE(RunSync(tags_->Delete(Context(), 1)));
  auto gone = RunSync(tags_->GetByID(Context(), 1));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error() == sql::NoRowsError);
  auto links = scratch_->Value("SELECT COUNT(*) FROM article_tag WHERE tag_id = 1");
  ASSERT_TRUE(links);
  // The links of tag 1 are articles 1, 2, 2, 4 and 3, five rows, and all outlive the tag.
  EXPECT_EQ(*links, "5");
  auto is_used = RunSync(tags_->IsUsed(Context(), 1));
  ASSERT_TRUE(is_used);
  // IsUsed reads only the links, so it still says true for the deleted tag, while the reads below
  // join with the tag table and no longer find it.
  EXPECT_TRUE(*is_used);
  auto used = RunSync(tags_->GetAllUsed(Context()));
  ASSERT_TRUE(used);
  EXPECT_THAT(*used, IsEmpty());
  auto of_article = RunSync(tags_->GetByArticleID(Context(), 2));
  ASSERT_TRUE(of_article);
  EXPECT_THAT(*of_article, IsEmpty());
  // Deleting an id that no tag has is not an error.
  EXPECT_FALSE(RunSync(tags_->Delete(Context(), 12345)));
}

TEST_F(RepositoryTest, DuplicateUrlIsRefusedByTheUniqueIndex) {
  Load(kTags);
  models::Tag m{0, "Другие алгоритмы", "algorithms"};
  platform::Error add = RunSync(tags_->Add(Context(), m));
  ASSERT_TRUE(add);
  EXPECT_EQ(platform::sql::ServerErrorNumber(add), platform::sql::kDuplicateEntry);
  EXPECT_THAT(add.Text(), HasSubstr("Duplicate entry 'algorithms'"));
  // Tag 2 tries to take the address of tag 1, so the index must stop an update just as it stops an
  // insert.
  models::Tag u{2, "Черновики", "algorithms"};
  platform::Error update = RunSync(tags_->Update(Context(), u));
  ASSERT_TRUE(update);
  EXPECT_EQ(platform::sql::ServerErrorNumber(update), platform::sql::kDuplicateEntry);
}

TEST_F(RepositoryTest, DatabaseErrorsPassUpUnchanged) {
  Load("DROP TABLE article; DROP TABLE tag;");
  auto previews = RunSync(articles_->GetAllPreview(Context()));
  ASSERT_FALSE(previews);
  EXPECT_EQ(previews.error().Text(),
            fmt::format("Error 1146: Table '{}.article' doesn't exist", scratch_->name()));
  auto article = RunSync(articles_->GetByURL(Context(), "x"));
  ASSERT_FALSE(article);
  EXPECT_THAT(article.error().Text(), StartsWith("Error 1146: "));
  // IsUsed touches only article_tag, which was not dropped, so it keeps working while the other
  // reads fail.
  auto is_used = RunSync(tags_->IsUsed(Context(), 1));
  ASSERT_TRUE(is_used);  // article_tag is still there
  auto tag = RunSync(tags_->GetByID(Context(), 1));
  ASSERT_FALSE(tag);
  // A missing table must not look like a missing record, or a caller would take a broken database
  // for an unknown tag.
  EXPECT_FALSE(tag.error() == sql::NoRowsError);
  EXPECT_THAT(RunSync(tags_->Add(Context(), models::Tag{0, "a", "a"})).Text(),
              StartsWith("Error 1146: "));
}

TEST_F(RepositoryTest, CancelledContextPassesUp) {
  Load(kTags);
  Context ctx = Context::Cancellable();
  // The context is cancelled before any call starts, so each one must end with CancelledError
  // whether it returns a list, a single record or a bare error.
  ctx.Cancel();
  auto all = RunSync(tags_->GetAll(ctx));
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error() == sql::CancelledError);
  auto one = RunSync(articles_->GetByID(ctx, 1));
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error() == sql::CancelledError);
  EXPECT_TRUE(RunSync(tags_->Delete(ctx, 1)) == sql::CancelledError);
  // The count goes through the scratch connection, not the cancelled context, and shows that the
  // refused Delete left all three tags in place.
  auto still = scratch_->Value("SELECT COUNT(*) FROM tag");
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, "3");
}

}  // namespace
}  // namespace quillmere::repositories
