// The two form records as the admin pages use them: their field tables, and
// posted bodies laid onto them by the body binder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/models/models.hpp"
#include "platform/form/form.hpp"

namespace quillmere::models {
namespace {

// The content type of a plain HTML form post; Bind picks how to read the body by it.
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// The part of a field description that the tests pin down. The names and rules are views into the
// description's text, not copies.
struct Row {
  std::string_view name, form_name, rules;
  platform::fields::Kind kind;
};

// Keeps the table's order, so comparing the rows also checks the order in which the fields are
// described.
template <class Form>
std::vector<Row> Rows() {
  std::vector<Row> out;
  for (const auto& f : Form::Describe().fields) {
    out.push_back({f.info.name, f.info.form_name, f.info.rules, f.info.kind});
  }
  return out;
}

// Needed for comparing whole vectors of rows with EXPECT_EQ.
bool operator==(const Row& a, const Row& b) {
  return a.name == b.name && a.form_name == b.form_name && a.rules == b.rules && a.kind == b.kind;
}

// An empty form name and no rules mark the ID. Tags has no row in the ArticleForm table, which
// fits the body tests below, where no posted key reaches it.
TEST(Forms, FieldTables) {
  using K = platform::fields::Kind;
  EXPECT_EQ(TagForm::Describe().type_name, "TagForm");
  EXPECT_EQ(Rows<TagForm>(), (std::vector<Row>{
                                 {"ID", "", "", K::kInt64},
                                 {"Tag", "tag", "required,max=255", K::kString},
                                 {"URL", "url", "required,max=255", K::kString},
                             }));
  EXPECT_EQ(ArticleForm::Describe().type_name, "ArticleForm");
  EXPECT_EQ(Rows<ArticleForm>(), (std::vector<Row>{
                                     {"ID", "", "", K::kInt64},
                                     {"Title", "title", "required,max=255", K::kString},
                                     {"Image", "image", "uri,max=255", K::kString},
                                     {"URL", "url", "required,max=255", K::kString},
                                     {"Text", "text", "required", K::kString},
                                     {"PreviewText", "preview_text", "max=255", K::kString},
                                     {"MetaKeywords", "meta_keywords", "max=255", K::kString},
                                     {"MetaDescription", "meta_description", "max=255", K::kString},
                                     {"IsActive", "is_active", "required", K::kBool},
                                     {"PublishTime", "publish_time", "required", K::kString},
                                 }));
}

// No field is empty or zero, so a field the body left alone can be told from one it cleared.
TagForm Stored() { return TagForm{.ID = 3, .Tag = "Сортировка", .URL = "sorting"}; }

// Names match in any letter case, and a field missing from the body keeps its stored value, while
// "url=" empties the URL. ID has no form name yet still answers to "id": "id=12" sets 12 and "id="
// sets 0. Keys such as "tags[3]" match nothing and are ignored without an error, whereas "id=x" is
// not a number and fails the bind.
TEST(Forms, TagFormBodies) {
  struct Case {
    std::string body;
    TagForm want;
    bool ok = true;
  } cases[] = {
      {"tag=Sorting&url=sorting", {3, "Sorting", "sorting"}},
      {"TAG=Sorting", {3, "Sorting", "sorting"}},
      {"tag=%D0%90%D0%BB%D0%B3%D0%BE%D1%80%D0%B8%D1%82%D0%BC%D1%8B", {3, "Алгоритмы", "sorting"}},
      {"url=", {3, "Сортировка", ""}},
      {"id=12", {12, "Сортировка", "sorting"}},
      {"iD=12&Tag=x", {12, "x", "sorting"}},
      {"id=", {0, "Сортировка", "sorting"}},
      {"tags=1&tags[3]=on", {3, "Сортировка", "sorting"}},
      {"id=x", {}, false},
  };
  for (const Case& c : cases) {
    // A new record for each case, since Bind writes into it.
    TagForm f = Stored();
    platform::Error err = platform::form::Bind(kForm, c.body, f);
    EXPECT_EQ(!err, c.ok) << c.body << ": " << err.Text();
    const TagForm want = c.ok ? c.want : Stored();  // a failed bind changes nothing
    EXPECT_EQ(f.ID, want.ID) << c.body;
    EXPECT_EQ(f.Tag, want.Tag) << c.body;
    EXPECT_EQ(f.URL, want.URL) << c.body;
  }
}

TEST(Forms, ArticleFormBodies) {
  ArticleForm stored;
  stored.ID = 7;
  stored.Title = "Заголовок";
  stored.IsActive = false;
  stored.PublishTime = "2021-03-05";
  // Filled in beforehand so that the tests can see whether a body adds, changes or clears an
  // entry.
  stored.Tags = {{2, true}, {5, true}};

  ArticleForm f = stored;
  // Three keys aim at Tags: if they were bound, 9 would appear or 2 would turn false. The image
  // arrives percent-encoded, so "%2Fi.png" must become "/i.png".
  ASSERT_FALSE(platform::form::Bind(kForm,
                                    "title=T&image=%2Fi.png&url=u&text=x&preview_text=p&"
                                    "meta_keywords=k&meta_description=d&is_active=on&"
                                    "publish_time=2022-01-02&tags=9&tags[9]=on&Tags[2]=0",
                                    f));
  EXPECT_EQ(f.ID, 7);
  EXPECT_EQ(f.Title, "T");
  EXPECT_EQ(f.Image, "/i.png");
  EXPECT_EQ(f.URL, "u");
  EXPECT_EQ(f.Text, "x");
  EXPECT_EQ(f.PreviewText, "p");
  EXPECT_EQ(f.MetaKeywords, "k");
  EXPECT_EQ(f.MetaDescription, "d");
  EXPECT_TRUE(f.IsActive);
  EXPECT_EQ(f.PublishTime, "2022-01-02");
  EXPECT_EQ(f.Tags, stored.Tags);

  for (std::string_view on : {"is_active=on", "is_active=true", "IS_ACTIVE=1"}) {
    // Back to the stored false each time; otherwise the true left by the previous spelling would
    // let the next one pass unproved.
    f = stored;
    ASSERT_FALSE(platform::form::Bind(kForm, on, f)) << on;
    EXPECT_TRUE(f.IsActive) << on;
  }
  // Not posting the flag keeps the stored one; an unknown spelling fails.
  f = stored;
  // Title is marked "required", yet an empty one binds without error: Bind does not apply the
  // rules, so they have to be checked separately.
  ASSERT_FALSE(platform::form::Bind(kForm, "title=", f));
  EXPECT_FALSE(f.IsActive);
  EXPECT_EQ(f.Title, "");
  EXPECT_TRUE(platform::form::Bind(kForm, "is_active=yes", f));
  // Other body kinds match declared names; Tags stays out of reach.
  f = stored;
  ASSERT_FALSE(platform::form::Bind("application/json",
                                    R"({"Title":"J","IsActive":true,"Tags":{"9":true}})", f));
  EXPECT_EQ(f.Title, "J");
  EXPECT_TRUE(f.IsActive);
  EXPECT_EQ(f.Tags, stored.Tags);
  // `f` still holds the JSON result here, so the preview text is the one field this body is
  // checked for.
  ASSERT_FALSE(platform::form::Bind("text/xml",
                                    "<ArticleForm><PreviewText>X</PreviewText></ArticleForm>", f));
  EXPECT_EQ(f.PreviewText, "X");
}

TEST(Forms, NoContentTypeIsUnprocessable) {
  TagForm f = Stored();
  platform::Error err = platform::form::Bind("", "tag=x", f);
  ASSERT_TRUE(err);
  // A body with no content type is refused with 422, and the check after this shows the record was
  // left alone.
  EXPECT_EQ(err.StatusCode(), 422);
  EXPECT_EQ(f.Tag, "Сортировка");
}

}  // namespace
}  // namespace quillmere::models
