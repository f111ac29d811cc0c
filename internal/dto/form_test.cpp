/*
 * Renders small templates over form records and error maps and compares the printed text, which
 * exercises field lookup, tag flags and HTML escaping together. Lookups that must fail are checked
 * directly on the record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/dto/dto.hpp"
#include "platform/view/testing/render_one.hpp"

namespace quillmere::dto {
namespace {

using platform::view::Map;
using platform::view::Value;
using platform::view::testing::RenderOne;

// Load and render errors are reported without stopping, so the caller's comparison still shows
// what was printed.
std::string Render(std::string_view src, Map data) {
  auto o = RenderOne(src, Value(std::move(data)));
  EXPECT_EQ(o.load_error, "");
  EXPECT_EQ(o.render_error, "");
  return o.out;
}

TEST(FormRecord, TagFormFieldsByDeclaredName) {
  models::TagForm form;
  form.ID = 7;
  form.Tag = "Алгоритмы <b>";
  form.URL = "algo";
  Map data;
  data["form"] = ToValue(form);
  form.Tag = "changed";  // the page holds a copy
  // The markup in the tag comes out escaped, which shows that form texts are treated as plain
  // text.
  EXPECT_EQ(Render("{{.form.ID}}|{{.form.Tag}}|{{.form.URL}}", data), "7|Алгоритмы &lt;b&gt;|algo");
}

TEST(FormRecord, ArticleFormIsSharedAndShowsItsTagsByID) {
  auto form = std::make_shared<models::ArticleForm>();
  form->ID = 3;
  form->Title = "Заголовок";
  form->IsActive = true;
  form->PublishTime = "2021-03-05";
  form->Tags = {{2, true}, {5, true}};
  Map data;
  data["form"] = ToValue(std::shared_ptr<const models::ArticleForm>(form));
  platform::view::List tags;
  // Ids 1 and 9 have no entry in the form's Tags, so their lookup counts as false and only [2][5]
  // is printed. The template uses print because the map's keys are texts, "2" and not 2.
  for (long long id : {1, 2, 5, 9}) tags.push_back(Value(Map{{"ID", Value(id)}}));
  data["tags"] = Value(std::move(tags));
  EXPECT_EQ(Render("{{.form.Title}} {{.form.PublishTime}} {{if .form.IsActive}}on{{end}} "
                   "{{range .tags}}{{if index $.form.Tags (print .ID)}}[{{.ID}}]{{end}}{{end}}",
                   data),
            "Заголовок 2021-03-05 on [2][5]");
}

TEST(FormRecord, UnknownFieldsAreNotFields) {
  Value v = ToValue(models::TagForm{});
  Value out;
  EXPECT_FALSE(v.as_record().Field("Nope", out));
  EXPECT_FALSE(v.as_record().Field("tag", out));  // the form name is no field name
  // A missing article form becomes a null value, not a record with empty fields.
  EXPECT_TRUE(ToValue(std::shared_ptr<const models::ArticleForm>()).is_null());
}

TEST(ErrorMap, MessagesByNamespace) {
  Map data;
  data["errors"] = ToValue(
      std::map<std::string, std::string>{{"TagForm.URL", "Тег с данным URL уже существует"}});
  // The body of "with" is skipped for an absent key, so TagForm.Tag prints nothing and only the
  // URL message appears.
  EXPECT_EQ(Render(R"({{with index .errors "TagForm.URL"}}<p>{{.}}</p>{{end}})"
                   R"({{with index .errors "TagForm.Tag"}}<p>{{.}}</p>{{end}})",
                   data),
            "<p>Тег с данным URL уже существует</p>");
}

}  // namespace
}  // namespace quillmere::dto
