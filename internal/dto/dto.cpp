#include "internal/dto/dto.hpp"

#include <algorithm>

namespace quillmere::dto {

namespace {

using platform::view::Value;

template <class T>
Value ListOf(const std::shared_ptr<const std::vector<T>>& list, std::size_t limit) {
  platform::view::List out;
  if (list) {
    std::size_t n = std::min(limit, list->size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Shares the vector's ownership, points at the entry: no copy, no
      // allocation per record.
      out.emplace_back(std::shared_ptr<const platform::view::Record>(list, &(*list)[i]));
    }
  }
  return Value(std::move(out));
}

// A record's fields as templates see them: its integer ID, and texts handed
// out borrowed (they live as long as the record).
template <class T>
struct TextField {
  std::string_view name;
  std::string T::*member;
};

template <class T, std::size_t N>
bool FieldOf(const T& record, std::string_view name, Value& out, const TextField<T> (&texts)[N]) {
  if (name == "ID") {
    out = Value(static_cast<long long>(record.ID));
    return true;
  }
  for (const TextField<T>& f : texts) {
    if (f.name == name) {
      out = Value::Borrow(record.*f.member);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ArticlePreviewDTO::Field(std::string_view name, Value& out) const {
  static constexpr TextField<ArticlePreviewDTO> kTexts[] = {
      {"URL", &ArticlePreviewDTO::URL},
      {"Title", &ArticlePreviewDTO::Title},
      {"PublishTime", &ArticlePreviewDTO::PublishTime},
      {"PreviewText", &ArticlePreviewDTO::PreviewText},
      {"Image", &ArticlePreviewDTO::Image},
  };
  return FieldOf(*this, name, out, kTexts);
}

bool ArticleDTO::Field(std::string_view name, Value& out) const {
  static constexpr TextField<ArticleDTO> kTexts[] = {
      {"URL", &ArticleDTO::URL},
      {"Title", &ArticleDTO::Title},
      {"PublishTime", &ArticleDTO::PublishTime},
      {"Text", &ArticleDTO::Text},
      {"Image", &ArticleDTO::Image},
      {"MetaKeywords", &ArticleDTO::MetaKeywords},
      {"MetaDescription", &ArticleDTO::MetaDescription},
  };
  return FieldOf(*this, name, out, kTexts);
}

bool TagDTO::Field(std::string_view name, Value& out) const {
  static constexpr TextField<TagDTO> kTexts[] = {
      {"URL", &TagDTO::URL},
      {"Tag", &TagDTO::Tag},
  };
  return FieldOf(*this, name, out, kTexts);
}

Value ToValue(const ArticlePreviewList& list, std::size_t limit) { return ListOf(list, limit); }

Value ToValue(const TagList& list, std::size_t limit) { return ListOf(list, limit); }

}  // namespace quillmere::dto
