#pragma once

// Stored records (articles, previews, tags) and the administration's form
// records with their rules.

#include <cstdint>
#include <map>
#include <string>

#include "platform/core/fields.hpp"

namespace quillmere::models {

// A stored text that may be absent: Valid is false for a NULL column.
struct NullableString {
  std::string String;
  bool Valid = false;
};

// One article with everything its page and the admin form need.
struct Article {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // "YYYY-MM-DD HH:MM:SS" as the database gives it
  std::string Text;
  NullableString PreviewText;
  bool IsActive = false;
  NullableString Image;
  NullableString MetaKeywords;
  NullableString MetaDescription;
};

// One entry of an article list.
struct ArticlePreview {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;
  NullableString PreviewText;
  NullableString Image;
};

struct Tag {
  std::int64_t ID = 0;
  std::string Tag;  // display name
  std::string URL;  // path segment of /tag/:tag
};

// The tag form of the add and edit pages. Describe() gives each field's
// declared name, its name in a posted form and its validation rules, for the
// validator and the body binder alike.
struct TagForm {
  std::int64_t ID = 0;  // no form name: bound by its declared name
  std::string Tag;
  std::string URL;

  static const platform::fields::Description<TagForm>& Describe();
};

// The article form of the edit page. PublishTime holds the form date
// ("2021-03-05"); Tags is true for the ID of every tag the article carries
// and is never bound from a body.
struct ArticleForm {
  std::int64_t ID = 0;
  std::string Title;
  std::string Image;
  std::string URL;
  std::string Text;
  std::string PreviewText;
  std::string MetaKeywords;
  std::string MetaDescription;
  bool IsActive = false;
  std::string PublishTime;
  std::map<std::int64_t, bool> Tags;

  static const platform::fields::Description<ArticleForm>& Describe();
};

inline const platform::fields::Description<TagForm>& TagForm::Describe() {
  using F = platform::fields::Field<TagForm>;
  static constexpr F kFields[] = {
      F("ID", "", "", &TagForm::ID),
      F("Tag", "tag", "required,max=255", &TagForm::Tag),
      F("URL", "url", "required,max=255", &TagForm::URL),
  };
  static constexpr platform::fields::Description<TagForm> kDescription{"TagForm", kFields};
  return kDescription;
}

inline const platform::fields::Description<ArticleForm>& ArticleForm::Describe() {
  using F = platform::fields::Field<ArticleForm>;
  static constexpr F kFields[] = {
      F("ID", "", "", &ArticleForm::ID),
      F("Title", "title", "required,max=255", &ArticleForm::Title),
      F("Image", "image", "uri,max=255", &ArticleForm::Image),
      F("URL", "url", "required,max=255", &ArticleForm::URL),
      F("Text", "text", "required", &ArticleForm::Text),
      F("PreviewText", "preview_text", "max=255", &ArticleForm::PreviewText),
      F("MetaKeywords", "meta_keywords", "max=255", &ArticleForm::MetaKeywords),
      F("MetaDescription", "meta_description", "max=255", &ArticleForm::MetaDescription),
      F("IsActive", "is_active", "required", &ArticleForm::IsActive),
      F("PublishTime", "publish_time", "required", &ArticleForm::PublishTime),
  };
  static constexpr platform::fields::Description<ArticleForm> kDescription{"ArticleForm", kFields};
  return kDescription;
}

}  // namespace quillmere::models
