#pragma once

#include <cstdint>
#include <string>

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

}  // namespace quillmere::models
