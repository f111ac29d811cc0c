/*
 * Checks the conversions between stored, view and form records on records built in memory, with no
 * database. Successful cases compare the fields one by one; failing cases look for the rejected
 * time inside the error text, which shows that the date parser's own message came through. The
 * expected dates are literal, so a change to the reader format ("5 марта 2021") or the form format
 * ("2021-03-05") shows up here.
 */
#include "internal/mapper/mapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::mapper {
namespace {

using ::testing::HasSubstr;

// Derives the URL and title from the ID, so a mixed-up record is easy to spot: ID 2 gives "url2"
// and "Статья 2". The nullable texts keep their defaults unless a test sets them.
models::ArticlePreview Preview(std::int64_t id, std::string time) {
  models::ArticlePreview p;
  p.ID = id;
  p.URL = "url" + std::to_string(id);
  p.Title = "Статья " + std::to_string(id);
  p.PublishTime = std::move(time);
  return p;
}

TEST(Mapper, ArticleCopiesFieldsAndPrintsTheReaderDate) {
  models::Article m;
  m.ID = 11;
  m.URL = "go-to-cpp";
  m.Title = "Корутины в C++";
  m.PublishTime = "2021-03-05 10:00:00";
  m.Text = "<p>Тело статьи</p>";
  m.PreviewText = {"превью", true};
  m.IsActive = true;
  m.Image = {"/img/1.png", true};
  m.MetaKeywords = {"go, c++", true};
  m.MetaDescription = {"описание", true};
  // Passed without a move, so the converter works on a copy and `m` still has its text for the
  // address comparison at the end.
  auto d = ConvertArticleModelToDTO(m);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->ID, 11);
  EXPECT_EQ((*d)->URL, "go-to-cpp");
  EXPECT_EQ((*d)->Title, "Корутины в C++");
  EXPECT_EQ((*d)->PublishTime, "5 марта 2021");
  EXPECT_EQ((*d)->Text, "<p>Тело статьи</p>");
  EXPECT_EQ((*d)->Image, "/img/1.png");
  EXPECT_EQ((*d)->MetaKeywords, "go, c++");
  EXPECT_EQ((*d)->MetaDescription, "описание");
  // The view record owns its texts.
  EXPECT_NE((*d)->Text.data(), m.Text.data());
}

TEST(Mapper, NullAndEmptyNullablesGiveEmptyTexts) {
  // Runs with the null flag both ways, since an empty text must look the same to the page whether
  // or not it was NULL.
  for (bool valid : {false, true}) {
    models::Article m;
    // Half past midnight: a shift to a time zone an hour or more behind would print 30 April
    // instead of 1 May.
    m.PublishTime = "2019-05-01 00:30:00";
    m.Image = {"", valid};
    m.MetaKeywords = {"", valid};
    m.MetaDescription = {"", valid};
    auto d = ConvertArticleModelToDTO(m);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->Image, "");
    EXPECT_EQ((*d)->MetaKeywords, "");
    EXPECT_EQ((*d)->MetaDescription, "");
    EXPECT_EQ((*d)->PublishTime, "1 мая 2019");
  }
}

TEST(Mapper, ArticleWithBadDateFailsWithTheParserError) {
  models::Article m;
  // Has the right shape but month and day zero, so it must be refused rather than printed as some
  // date.
  m.PublishTime = "0000-00-00 00:00:00";
  auto d = ConvertArticleModelToDTO(m);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), HasSubstr("\"0000-00-00 00:00:00\""));
}

TEST(Mapper, PreviewsKeepInputOrder) {
  // Sorted neither by ID (3, 1, 2) nor by time (2022, 2023, 2021), so any reordering by either
  // would fail the checks below.
  std::vector<models::ArticlePreview> in = {Preview(3, "2022-01-01 00:00:00"),
                                            Preview(1, "2023-01-01 00:00:00"),
                                            Preview(2, "2021-01-01 00:00:00")};
  in[0].PreviewText = {"первое", true};
  in[1].Image = {"/img/2.png", true};
  auto out = ConvertArticlePreviewModelsToDTO(in);
  ASSERT_TRUE(out);
  // The first check is for the Result, this one for the list pointer inside it.
  ASSERT_TRUE(*out);
  ASSERT_EQ((*out)->size(), 3u);
  const auto& v = **out;
  EXPECT_EQ(v[0].ID, 3);
  EXPECT_EQ(v[1].ID, 1);
  EXPECT_EQ(v[2].ID, 2);
  EXPECT_EQ(v[0].PublishTime, "1 января 2022");
  EXPECT_EQ(v[0].PreviewText, "первое");
  EXPECT_EQ(v[0].Image, "");
  EXPECT_EQ(v[1].Image, "/img/2.png");
  EXPECT_EQ(v[1].PreviewText, "");
  EXPECT_EQ(v[2].URL, "url2");
  EXPECT_EQ(v[2].Title, "Статья 2");
}

// The list comes with every record's texts escaped once, in their final
// place: a render copies the kept bytes of each.
TEST(Mapper, PreviewsKeepTheirTextsEscaped) {
  std::vector<models::ArticlePreview> in;
  // Enough records that a list growing step by step would normally relocate them several times,
  // which kept escapes have to come through intact.
  for (int i = 0; i < 40; ++i) in.push_back(Preview(i, "2022-01-01 00:00:00"));
  // The one title with a character that HTML escaping changes; the others must come back exactly
  // as they are.
  in[7].Title = "a & b";
  auto out = ConvertArticlePreviewModelsToDTO(std::move(in));
  ASSERT_TRUE(out);
  for (const dto::ArticlePreviewDTO& p : **out) {
    std::string_view kept;
    ASSERT_TRUE(
        p.KeptAt(p.KeptEscapeOffset("Title")).Get(platform::view::KeptEscape::kHtml, p.Title, kept))
        << p.ID;
    EXPECT_EQ(kept, p.ID == 7 ? "a &amp; b" : p.Title);
    ASSERT_TRUE(
        p.KeptAt(p.KeptEscapeOffset("URL")).Get(platform::view::KeptEscape::kUrl, p.URL, kept));
    // These URLs are just letters and digits, such as "url7", so URL escaping leaves them
    // unchanged.
    EXPECT_EQ(kept, p.URL);
  }
}

TEST(Mapper, EmptyListsArePresent) {
  auto previews = ConvertArticlePreviewModelsToDTO({});
  ASSERT_TRUE(previews);
  ASSERT_TRUE(*previews);
  EXPECT_TRUE((*previews)->empty());
  auto tags = ConvertTagModelsToDTO({});
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->empty());
}

TEST(Mapper, PreviewsStopAtTheFirstBadDate) {
  // The third text is bad too: only the second one's error may come back.
  std::vector<models::ArticlePreview> in = {Preview(1, "2021-03-05 10:00:00"),
                                            Preview(2, "2021-02-30 10:00:00"),
                                            Preview(3, "not a date")};
  auto out = ConvertArticlePreviewModelsToDTO(in);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("\"2021-02-30 10:00:00\""));
  // 30 February is well formed but does not exist, so this message also tells the second record's
  // error from the one "not a date" would give.
  EXPECT_THAT(out.error().Text(), HasSubstr("day out of range"));
}

// Name and URL differ in each tag, so swapping the two fields would be noticed, and ID 7 before 2
// shows that the input order stays.
TEST(Mapper, TagsMapByName) {
  std::vector<models::Tag> in(2);
  in[0].ID = 7;
  in[0].Tag = "Алгоритмы";
  in[0].URL = "algorithms";
  in[1].ID = 2;
  in[1].Tag = "Базы данных";
  in[1].URL = "db";
  dto::TagList out = ConvertTagModelsToDTO(in);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].ID, 7);
  EXPECT_EQ((*out)[0].URL, "algorithms");
  EXPECT_EQ((*out)[0].Tag, "Алгоритмы");
  EXPECT_EQ((*out)[1].ID, 2);
  EXPECT_EQ((*out)[1].URL, "db");
  EXPECT_EQ((*out)[1].Tag, "Базы данных");
}

TEST(Mapper, ArticleFormFromStoredArticle) {
  models::Article a;
  a.ID = 7;
  a.URL = "go-to-cpp";
  a.Title = "Корутины в C++";
  a.PublishTime = "2021-03-05 14:30:00";
  a.Text = "<p>Тело</p>";
  a.PreviewText = {"превью", true};
  a.IsActive = true;
  a.Image = {"/img/1.png", true};
  a.MetaKeywords = {"", false};
  a.MetaDescription = {"описание без флага", false};  // the flag is not looked at
  // Tag 2 is listed twice on purpose: the form's map must end up with one entry for it.
  std::vector<models::Tag> tags = {{2, "Два", "two"}, {5, "Пять", "five"}, {2, "Два", "two"}};
  auto f = ConvertArticleModelToForm(a, tags);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_NE(*f, nullptr);
  const models::ArticleForm& form = **f;
  EXPECT_EQ(form.ID, 7);
  EXPECT_EQ(form.Title, "Корутины в C++");
  EXPECT_EQ(form.Image, "/img/1.png");
  EXPECT_EQ(form.URL, "go-to-cpp");
  EXPECT_EQ(form.Text, "<p>Тело</p>");
  EXPECT_EQ(form.PreviewText, "превью");
  EXPECT_EQ(form.MetaKeywords, "");
  EXPECT_EQ(form.MetaDescription, "описание без флага");
  EXPECT_TRUE(form.IsActive);
  // The form holds the day alone; the 14:30 of the stored time is dropped.
  EXPECT_EQ(form.PublishTime, "2021-03-05");
  EXPECT_EQ(form.Tags, (std::map<std::int64_t, bool>{{2, true}, {5, true}}));

  // `a` can be converted again because the form conversion takes it by const reference and moves
  // nothing out.
  auto untagged = ConvertArticleModelToForm(a, {});
  ASSERT_TRUE(untagged);
  EXPECT_TRUE((*untagged)->Tags.empty());
}

TEST(Mapper, ArticleFormWithBadDateFailsWithTheParserError) {
  models::Article a;
  a.PublishTime = "2021-02-30 10:00:00";
  auto f = ConvertArticleModelToForm(a, {});
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Text(), HasSubstr("2021-02-30 10:00:00"));
}

TEST(Mapper, TagFromForm) {
  // Three distinct values, so a field landing in the wrong place cannot go unnoticed.
  models::TagForm form{.ID = 3, .Tag = "Сортировка", .URL = "sorting"};
  models::Tag t = ConvertTagFormToModel(form);
  EXPECT_EQ(t.ID, 3);
  EXPECT_EQ(t.Tag, "Сортировка");
  EXPECT_EQ(t.URL, "sorting");
}

}  // namespace
}  // namespace quillmere::mapper
