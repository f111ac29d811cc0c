/*
 * Checks the Russian form messages from end to end: a form is validated, its failures are
 * translated, and the resulting map is compared whole. Most tests start from a form known to be
 * valid and spoil one field, so each message can be tied to a single cause. The last ones build
 * failures by hand to reach upper-casing and duplicate namespaces without going through
 * validation.
 */
#include "internal/helpers/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/helpers/trans.hpp"
#include "internal/models/models.hpp"

namespace quillmere::helpers {
namespace {

namespace validator = platform::validator;

// Here n counts repetitions, not bytes: 256 times "я" is 256 letters in 512 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The baseline for tag tests; it must pass all rules, or the single-entry maps expected below
// would gain extra entries.
models::TagForm ValidTag() {
  return models::TagForm{.ID = 3, .Tag = "Сортировка", .URL = "sorting"};
}

// Sets just what the rules demand, plus an ID. The preview and meta texts stay empty, which is
// allowed.
models::ArticleForm ValidArticle() {
  models::ArticleForm f;
  f.ID = 7;
  f.Title = "Заголовок";
  f.Image = "/images/a.png";
  f.URL = "article";
  f.Text = "Текст";
  f.IsActive = true;
  f.PublishTime = "2021-03-05";
  return f;
}

// The error map of one record, as the form pages build it.
template <class Form>
ErrorMap Errors(const Form& form) {
  // A new validator for each call keeps registrations from carrying over between cases.
  validator::Validator v;
  auto trans = GetDefaultTranslator(v);
  EXPECT_TRUE(trans.has_value());
  return FormatValidateErrors(v.Struct(form), *trans);
}

TEST(GetDefaultTranslator, GivesTheRussianTranslator) {
  validator::Validator v;
  auto trans = GetDefaultTranslator(v);
  ASSERT_TRUE(trans.has_value()) << trans.error().Text();
  EXPECT_EQ(trans->LocaleName(), "ru");
  // Each call makes a translator of its own.
  auto again = GetDefaultTranslator(v);
  // Registering the messages a second time on the same validator must not fail.
  ASSERT_TRUE(again.has_value()) << again.error().Text();
}

TEST(FormatValidateErrors, ValidFormsGiveAnEmptyMap) {
  EXPECT_TRUE(Errors(ValidTag()).empty());
  EXPECT_TRUE(Errors(ValidArticle()).empty());
}

// Every message the two records can produce, one failing field at a time.
TEST(FormatValidateErrors, MessagesOfBothRecords) {
  // One letter over the limit of 255, so it breaks the length rule and no other.
  const std::string long_text = Repeat("я", 256);
  // Each row holds an edit that spoils one field and the single entry expected from it.
  struct TagCase {
    std::function<void(models::TagForm&)> change;
    std::string ns, message;
  } tag_cases[] = {
      {[](auto& f) { f.Tag = ""; }, "TagForm.Tag", "Tag обязательное поле"},
      {[&](auto& f) { f.Tag = long_text; }, "TagForm.Tag",
       "Tag должен содержать максимум 255 символов"},
      {[](auto& f) { f.URL = ""; }, "TagForm.URL", "URL обязательное поле"},
      {[&](auto& f) { f.URL = long_text; }, "TagForm.URL",
       "URL должен содержать максимум 255 символов"},
  };
  for (const TagCase& c : tag_cases) {
    models::TagForm f = ValidTag();
    c.change(f);
    // Comparing the whole map also proves that no other field failed.
    EXPECT_EQ(Errors(f), (ErrorMap{{c.ns, c.message}})) << c.ns;
  }
  // An empty Image is reported as a bad URI, not as a missing field. The long one starts with "/"
  // to remain a valid URI, and with 255 letters after it comes to 256 characters.
  struct ArticleCase {
    std::function<void(models::ArticleForm&)> change;
    std::string ns, message;
  } article_cases[] = {
      {[](auto& f) { f.Title = ""; }, "ArticleForm.Title", "Title обязательное поле"},
      {[&](auto& f) { f.Title = long_text; }, "ArticleForm.Title",
       "Title должен содержать максимум 255 символов"},
      {[](auto& f) { f.Image = ""; }, "ArticleForm.Image", "Image должен быть URI"},
      {[](auto& f) { f.Image = "/" + Repeat("a", 255); }, "ArticleForm.Image",
       "Image должен содержать максимум 255 символов"},
      {[](auto& f) { f.URL = ""; }, "ArticleForm.URL", "URL обязательное поле"},
      {[&](auto& f) { f.URL = long_text; }, "ArticleForm.URL",
       "URL должен содержать максимум 255 символов"},
      {[](auto& f) { f.Text = ""; }, "ArticleForm.Text", "Text обязательное поле"},
      {[&](auto& f) { f.PreviewText = long_text; }, "ArticleForm.PreviewText",
       "PreviewText должен содержать максимум 255 символов"},
      {[&](auto& f) { f.MetaKeywords = long_text; }, "ArticleForm.MetaKeywords",
       "MetaKeywords должен содержать максимум 255 символов"},
      {[&](auto& f) { f.MetaDescription = long_text; }, "ArticleForm.MetaDescription",
       "MetaDescription должен содержать максимум 255 символов"},
      {[](auto& f) { f.IsActive = false; }, "ArticleForm.IsActive", "IsActive обязательное поле"},
      {[](auto& f) { f.PublishTime = ""; }, "ArticleForm.PublishTime",
       "PublishTime обязательное поле"},
  };
  for (const ArticleCase& c : article_cases) {
    models::ArticleForm f = ValidArticle();
    c.change(f);
    EXPECT_EQ(Errors(f), (ErrorMap{{c.ns, c.message}})) << c.ns;
  }
}

TEST(FormatValidateErrors, EmptyTagAndOverlongURLGiveExactlyTwoEntries) {
  // The two fields break different rules at once; the zero ID adds no entry.
  models::TagForm f{.ID = 0, .Tag = "", .URL = Repeat("u", 256)};
  EXPECT_EQ(Errors(f), (ErrorMap{{"TagForm.Tag", "Tag обязательное поле"},
                                 {"TagForm.URL", "URL должен содержать максимум 255 символов"}}));
}

TEST(FormatValidateErrors, CyrillicLengthCountsLetters) {
  models::TagForm f = ValidTag();
  // Passing at 510 bytes shows that the limit counts characters; one more letter makes 256 and
  // fails.
  f.URL = Repeat("ё", 255);  // 510 bytes
  EXPECT_TRUE(Errors(f).empty());
  f.URL += "ё";
  EXPECT_EQ(Errors(f).count("TagForm.URL"), 1u);
}

// A path from the root or a full address is accepted; a relative path, a bare fragment and the
// empty text are not.
TEST(FormatValidateErrors, ImageMustBeARequestTarget) {
  struct Case {
    std::string image;
    bool ok;
  } cases[] = {
      {"/images/a.png", true},
      {"https://example.com/a.png", true},
      {"images/a.png", false},
      {"#top", false},
      {"", false},
  };
  for (const Case& c : cases) {
    models::ArticleForm f = ValidArticle();
    f.Image = c.image;
    // Stays empty for accepted images, so one comparison serves both outcomes.
    ErrorMap want;
    if (!c.ok) want["ArticleForm.Image"] = "Image должен быть URI";
    EXPECT_EQ(Errors(f), want) << '"' << c.image << '"';
  }
}

TEST(FormatValidateErrors, BlankPublishTimePassesAndInactiveAlwaysFails) {
  models::ArticleForm f = ValidArticle();
  // The required rule rejects only an empty text; a single space counts as filled in.
  f.PublishTime = " ";
  EXPECT_TRUE(Errors(f).empty());
  models::ArticleForm empty;  // everything zero
  ErrorMap errors = Errors(empty);
  // For a flag, false is its zero value and so counts as missing.
  EXPECT_EQ(errors.at("ArticleForm.IsActive"), "IsActive обязательное поле");
  // The zero ID and the empty optional texts are not among the six.
  EXPECT_EQ(errors.size(), 6u);  // Title, Image, URL, Text, IsActive, PublishTime
  EXPECT_EQ(errors.count("ArticleForm.ID"), 0u);
  EXPECT_EQ(errors.count("ArticleForm.PreviewText"), 0u);
}

TEST(FormatValidateErrors, AbsentErrorsGiveAnEmptyMap) {
  validator::Validator v;
  auto trans = GetDefaultTranslator(v);
  ASSERT_TRUE(trans.has_value());
  // No errors object and an empty list take different paths: the first returns early, the second
  // runs a loop with no items.
  EXPECT_TRUE(FormatValidateErrors(std::nullopt, *trans).empty());
  EXPECT_TRUE(FormatValidateErrors(validator::ValidationErrors{}, *trans).empty());
}

TEST(FormatValidateErrors, FirstCharacterUpperCased) {
  validator::Validator v;
  auto trans = GetDefaultTranslator(v);
  ASSERT_TRUE(trans.has_value());
  // A copy of its own, whose "required" message the loop replaces on each pass.
  validator::Translator t = *trans;
  // The placeholder is filled before upper-casing, so "{0} ..." already begins with the T of Tag.
  // The rows also cover two-byte letters and a digit, which has no case.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{0} обязательное поле", "Tag обязательное поле"},
      {"ошибка в {0}", "Ошибка в Tag"},
      {"ёж {0}", "Ёж Tag"},
      {"ß {0}", "ß Tag"},  // no one-letter upper case
      {"é", "É"},
      {"1 {0}", "1 Tag"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(t.Add("required", c.text, true));
    // The values are the field name, namespace, failed rule, rule parameter and type.
    validator::ValidationErrors errors = {{"Tag", "TagForm.Tag", "required", "", "string"}};
    EXPECT_EQ(FormatValidateErrors(errors, t), (ErrorMap{{"TagForm.Tag", c.want}})) << c.text;
  }
}

TEST(FormatValidateErrors, OneEntryPerNamespaceLastWins) {
  validator::Validator v;
  auto trans = GetDefaultTranslator(v);
  ASSERT_TRUE(trans.has_value());
  // Two failures share one namespace, and the map has room for one message.
  validator::ValidationErrors errors = {
      {"URL", "TagForm.URL", "required", "", "string"},
      {"URL", "TagForm.URL", "max", "255", "string"},
  };
  // The "max" failure comes second, so its text replaces the "required" one.
  EXPECT_EQ(FormatValidateErrors(errors, *trans),
            (ErrorMap{{"TagForm.URL", "URL должен содержать максимум 255 символов"}}));
}

}  // namespace
}  // namespace quillmere::helpers
