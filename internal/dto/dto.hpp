#pragma once

// View records: what the templates see of articles, tags and the
// administration forms.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "platform/view/value.hpp"

namespace quillmere::dto {

// View records: what templates see of articles and tags. Each is a
// platform::view::Record, so a template reads `.Title` by field name; texts
// are handed out borrowed from the record, never copied. Records are
// immutable once shared (they live in cached page-data maps). Fields are
// numbered too (FieldIndex/FieldAt: 0 is ID, then the texts in the order
// of their table), so a render reads them without comparing names, and
// the texts are read in place (TextFieldOffset), without a call.

// One entry of an article list.
class ArticlePreviewDTO final : public platform::view::Record {
 public:
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // the reader date, "5 марта 2021"
  std::string PreviewText;  // empty when the stored value is NULL
  std::string Image;        // empty when the stored value is NULL

  // Escapes the texts once for the places a card writes them (the URL as
  // a link's path, the title, date and preview text as HTML text, the
  // image as a link), so that a render copies those bytes instead of
  // escaping each text again. Call when the texts are set and the record
  // is where it will stay, before it is shared; a render of a record whose
  // texts moved or changed since escapes them as usual.
  void KeepEscapes();

  bool Field(std::string_view name, platform::view::Value& out) const override;
  int FieldIndex(std::string_view name) const override;
  bool FieldAt(int index, platform::view::Value& out) const override;
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override;
  std::ptrdiff_t KeptEscapeOffset(std::string_view name) const override;

 private:
  platform::view::KeptEscape kept_[5];  // the texts escaped, in the order of their table
};

// One whole article.
class ArticleDTO final : public platform::view::Record {
 public:
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // the reader date
  std::string Text;         // the body, passed through unchanged
  std::string Image;
  std::string MetaKeywords;
  std::string MetaDescription;

  bool Field(std::string_view name, platform::view::Value& out) const override;
  int FieldIndex(std::string_view name) const override;
  bool FieldAt(int index, platform::view::Value& out) const override;
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override;
};

// One tag.
class TagDTO final : public platform::view::Record {
 public:
  std::int64_t ID = 0;
  std::string URL;
  std::string Tag;

  bool Field(std::string_view name, platform::view::Value& out) const override;
  int FieldIndex(std::string_view name) const override;
  bool FieldAt(int index, platform::view::Value& out) const override;
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override;
};

// Lists are shared and immutable: a cached page-data map and every render
// that reads it share one vector.
using ArticlePreviewList = std::shared_ptr<const std::vector<ArticlePreviewDTO>>;
using TagList = std::shared_ptr<const std::vector<TagDTO>>;

// A list as a template value: a List of records. The records are not copied;
// each entry shares ownership of `list`. At most `limit` entries, from the
// front. A null list gives an empty List.
platform::view::Value ToValue(const ArticlePreviewList& list,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());
platform::view::Value ToValue(const TagList& list,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Form records and the error map as templates see them (the admin form
// pages). A form is a record whose fields are read by their declared names
// (.form.Title, .form.IsActive, .form.ID); ArticleForm's Tags is a map from
// the decimal text of a tag's ID to true, so a template asks
// `index .form.Tags (print .ID)`. The error map is a map from a field's
// namespace ("TagForm.URL") to its message.

// A copy of the tag form.
platform::view::Value ToValue(models::TagForm form);
// The article form itself, shared: the page shows the very record the
// request filled.
platform::view::Value ToValue(std::shared_ptr<const models::ArticleForm> form);
platform::view::Value ToValue(const std::map<std::string, std::string>& errors);

}  // namespace quillmere::dto
