/*
 * Checks how the article, preview and tag records hand their fields to the view layer: by name, by
 * number and by text offset. Most text checks compare data pointers as well as contents, because
 * the records are meant to lend their texts instead of copying them. Further tests cover the
 * escaped texts a preview record can keep beside its fields, and list values that share ownership
 * of the records with the caller. Each test fills its records by hand and reads them back through
 * the record interface.
 */
#include "internal/dto/dto.hpp"

#include <gtest/gtest.h>

namespace quillmere::dto {
namespace {

using platform::view::Value;

// Returns a copy of the text, so the result does not depend on the record's lifetime. The checks
// use EXPECT because ASSERT needs a function returning void.
std::string TextOf(const platform::view::Record& r, std::string_view field) {
  Value v;
  EXPECT_TRUE(r.Field(field, v)) << field;
  EXPECT_EQ(v.kind(), Value::Kind::kText) << field;
  return std::string(v.as_text());
}

TEST(DTO, FieldsByNameAreBorrowedFromTheRecord) {
  ArticleDTO a;
  a.ID = 42;
  a.URL = "cpp-coroutines";
  a.Title = "Корутины в C++";
  a.PublishTime = "5 марта 2021";
  a.Text = "<p>Текст</p>";
  a.Image = "/img/a.png";
  a.MetaKeywords = "c++";
  a.MetaDescription = "о корутинах";
  Value id;
  ASSERT_TRUE(a.Field("ID", id));
  ASSERT_EQ(id.kind(), Value::Kind::kInt);
  EXPECT_EQ(id.as_int(), 42);
  // Pairs each name with the address of the member it should expose, so the loop can compare
  // storage as well as contents.
  const std::vector<std::pair<std::string, const std::string*>> fields = {
      {"URL", &a.URL},
      {"Title", &a.Title},
      {"PublishTime", &a.PublishTime},
      {"Text", &a.Text},
      {"Image", &a.Image},
      {"MetaKeywords", &a.MetaKeywords},
      {"MetaDescription", &a.MetaDescription},
  };
  for (const auto& [name, member] : fields) {
    Value v;
    ASSERT_TRUE(a.Field(name, v)) << name;
    EXPECT_EQ(v.as_text(), *member) << name;
    // A copy would have equal contents but a buffer of its own, so only the pointer tells a borrow
    // from a copy.
    EXPECT_EQ(v.as_text().data(), member->data()) << name << " was copied";
  }
  // An article record has no preview text or active flag; names are exact.
  Value v;
  for (std::string_view name : {"PreviewText", "IsActive", "title", "Url", ""}) {
    EXPECT_FALSE(a.Field(name, v)) << name;
  }
}

TEST(DTO, PreviewAndTagFields) {
  ArticlePreviewDTO p;
  p.ID = 3;
  p.URL = "u";
  p.Title = "t";
  p.PublishTime = "1 мая 2019";
  p.PreviewText = "pre";
  p.Image = "i";
  EXPECT_EQ(TextOf(p, "URL"), "u");
  EXPECT_EQ(TextOf(p, "Title"), "t");
  EXPECT_EQ(TextOf(p, "PublishTime"), "1 мая 2019");
  EXPECT_EQ(TextOf(p, "PreviewText"), "pre");
  EXPECT_EQ(TextOf(p, "Image"), "i");
  Value v;
  // The two types differ in their long text: a preview answers to PreviewText but not to the
  // article's Text.
  EXPECT_FALSE(p.Field("Text", v));

  TagDTO t;
  t.ID = 7;
  t.URL = "algorithms";
  t.Tag = "Алгоритмы";
  ASSERT_TRUE(t.Field("ID", v));
  EXPECT_EQ(v.as_int(), 7);
  EXPECT_EQ(TextOf(t, "URL"), "algorithms");
  EXPECT_EQ(TextOf(t, "Tag"), "Алгоритмы");
  EXPECT_FALSE(t.Field("Title", v));
}

// A preview keeps each text escaped for where the cards write it: the URL
// as a link's path, the title, date and preview text as HTML text, the
// image as a whole link. Before KeepEscapes, and for a copy of the record,
// no kept bytes are handed out.
TEST(DTO, PreviewKeepsItsTextsEscapedForTheCards) {
  using platform::view::KeptEscape;
  ArticlePreviewDTO p;
  p.URL = "a b/статья\"1\"";
  p.Title = "«C++» & <Go> + 'x'";
  p.PublishTime = "1 мая 2019";
  p.PreviewText = "a\"b\" <i>";
  p.Image = "javascript:alert(1)";
  // One row per field: the escape form it is kept in and the exact bytes expected. In the URL the
  // space becomes %20 and the quotes %22, while the slash stays a separator; Cyrillic is encoded
  // per UTF-8 byte, so "с" gives %D1%81. The javascript: image is replaced as a whole by a fixed
  // marker.
  struct Case {
    const char* field;
    KeptEscape::Form form;
    const char* want;
  } cases[] = {
      {"URL", KeptEscape::kUrl, "a%20b/%D1%81%D1%82%D0%B0%D1%82%D1%8C%D1%8F%221%22"},
      {"Title", KeptEscape::kHtml, "«C&#43;&#43;» &amp; &lt;Go&gt; &#43; &#39;x&#39;"},
      {"PublishTime", KeptEscape::kHtml, "1 мая 2019"},
      {"PreviewText", KeptEscape::kHtml, "a&#34;b&#34; &lt;i&gt;"},
      {"Image", KeptEscape::kUrlStart, "#ZgotmplZ"},
  };
  // Finds the field's kept escape by offset, then asks it for the bytes of one form, passing the
  // field's current text. A negative offset yields false without reaching KeptAt.
  auto kept = [](const ArticlePreviewDTO& r, const Case& c, std::string_view& out) {
    const std::ptrdiff_t at = r.KeptEscapeOffset(c.field);
    EXPECT_GE(at, 0) << c.field;
    return at >= 0 && r.KeptAt(at).Get(c.form, r.TextAt(r.TextFieldOffset(c.field)), out);
  };
  std::string_view out;
  for (const Case& c : cases) EXPECT_FALSE(kept(p, c, out)) << c.field << " before keeping";
  // Runs after the texts are assigned, since the escapes are made from them. The loop that failed
  // above must now succeed for the same rows.
  p.KeepEscapes();
  for (const Case& c : cases) {
    ASSERT_TRUE(kept(p, c, out)) << c.field;
    EXPECT_EQ(out, c.want) << c.field;
  }
  // Taken after KeepEscapes, so a copy that simply carried the kept bytes along would be caught.
  const ArticlePreviewDTO copy = p;
  for (const Case& c : cases) EXPECT_FALSE(kept(copy, c, out)) << c.field << " of a copy";
  // ID is an integer with no text to escape, and the lookup is case-sensitive: "title" gives -1
  // although "Title" has an offset.
  EXPECT_EQ(p.KeptEscapeOffset("ID"), -1);
  EXPECT_EQ(p.KeptEscapeOffset("title"), -1);
}

TEST(DTO, ListValueSharesTheRecords) {
  auto vec = std::make_shared<std::vector<TagDTO>>(3);
  for (int i = 0; i < 3; ++i) {
    (*vec)[i].ID = i + 1;
    (*vec)[i].Tag = "tag" + std::to_string(i + 1);
  }
  TagList list = vec;
  // Observes the records without owning them. Resetting vec next leaves list as the only owner
  // before the values are made.
  std::weak_ptr<const std::vector<TagDTO>> watch = list;
  vec.reset();

  Value all = ToValue(list);
  ASSERT_EQ(all.kind(), Value::Kind::kList);
  ASSERT_EQ(all.as_list().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const platform::view::Record& r = all.as_list()[i].as_record();
    // Comparing addresses shows that each list item refers to the vector's own element.
    EXPECT_EQ(&r, &(*list)[i]) << "record " << i << " was copied";
  }
  // The second argument caps the length: with 2 of 3 records, index 1 is the last and holds
  // "tag2".
  Value two = ToValue(list, 2);
  ASSERT_EQ(two.as_list().size(), 2u);
  EXPECT_EQ(TextOf(two.as_list()[1].as_record(), "Tag"), "tag2");

  // The list value keeps the records alive on its own.
  list.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(TextOf(all.as_list()[2].as_record(), "Tag"), "tag3");
  // Both values share the records, so watch may expire only after the two are cleared.
  all = Value();
  two = Value();
  EXPECT_TRUE(watch.expired());

  // A default-made list has no vector behind it, yet its value must still read as a list of size
  // zero.
  EXPECT_EQ(ToValue(TagList()).as_list().size(), 0u);
  EXPECT_EQ(ToValue(ArticlePreviewList()).as_list().size(), 0u);
}

// The numbered fields read exactly what the named ones do, and a name a
// type does not have has no number.
template <class T>
void ExpectNumberedLikeNamed(const T& r, std::initializer_list<std::string_view> names) {
  // The caller must pass all fields of T, because the size of names serves below as the first
  // number out of range.
  for (std::string_view name : names) {
    int index = r.FieldIndex(name);
    ASSERT_GE(index, 0) << name;
    Value by_name, by_number;
    ASSERT_TRUE(r.Field(name, by_name)) << name;
    ASSERT_TRUE(r.FieldAt(index, by_number)) << name;
    ASSERT_EQ(by_number.kind(), by_name.kind()) << name;
    if (by_name.kind() == Value::Kind::kInt) {
      EXPECT_EQ(by_number.as_int(), by_name.as_int()) << name;
      // An integer field has a number but no text to read in place, hence the offset -1.
      EXPECT_EQ(r.TextFieldOffset(name), -1) << name;
    } else {
      // Pointer and size together pin down the same bytes; the pointer alone would miss a view cut
      // short.
      EXPECT_EQ(by_number.as_text().data(), by_name.as_text().data()) << name;
      EXPECT_EQ(by_number.as_text().size(), by_name.as_text().size()) << name;
      // The text read in place is the very text the name gives.
      std::ptrdiff_t off = r.TextFieldOffset(name);
      ASSERT_GE(off, 0) << name;
      EXPECT_EQ(r.TextAt(off).data(), by_name.as_text().data()) << name;
      EXPECT_EQ(r.TextAt(off).size(), by_name.as_text().size()) << name;
    }
  }
  // These include near misses: "id" and "Url" differ by case, and "IDX" merely begins with a real
  // name.
  for (std::string_view name : {"", "id", "Url", "Tags", "Views", "IDX"}) {
    EXPECT_EQ(r.FieldIndex(name), -1) << name;
    EXPECT_EQ(r.TextFieldOffset(name), -1) << name;
  }
  Value v;
  EXPECT_FALSE(r.FieldAt(-1, v));
  // Valid numbers run from 0 to the field count minus one. TagDTO is passed with three names, so
  // FieldAt(3) must fail.
  EXPECT_FALSE(r.FieldAt(static_cast<int>(names.size()), v));
}

// Fields left unset are compared too: an empty text must still come from the same storage by
// either route.
TEST(DTO, NumberedFieldsMatchNamedOnes) {
  ArticlePreviewDTO p;
  p.ID = 7;
  p.URL = "u";
  p.Title = "Заголовок";
  p.PublishTime = "1 мая 2020";
  p.PreviewText = "анонс";
  p.Image = "/img/p.png";
  ExpectNumberedLikeNamed(p, {"ID", "URL", "Title", "PublishTime", "PreviewText", "Image"});
  ArticleDTO a;
  a.ID = 8;
  a.Text = "<p>x</p>";
  a.MetaKeywords = "k";
  ExpectNumberedLikeNamed(
      a, {"ID", "URL", "Title", "PublishTime", "Text", "Image", "MetaKeywords", "MetaDescription"});
  TagDTO t;
  t.ID = 9;
  t.Tag = "cpp";
  ExpectNumberedLikeNamed(t, {"ID", "URL", "Tag"});
}

}  // namespace
}  // namespace quillmere::dto
