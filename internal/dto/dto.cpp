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

}  // namespace

bool ArticlePreviewDTO::Field(std::string_view name, Value& out) const {
  if (name == "ID") {
    out = Value(static_cast<long long>(ID));
  } else if (name == "URL") {
    out = Value::Borrow(URL);
  } else if (name == "Title") {
    out = Value::Borrow(Title);
  } else if (name == "PublishTime") {
    out = Value::Borrow(PublishTime);
  } else if (name == "PreviewText") {
    out = Value::Borrow(PreviewText);
  } else if (name == "Image") {
    out = Value::Borrow(Image);
  } else {
    return false;
  }
  return true;
}

bool ArticleDTO::Field(std::string_view name, Value& out) const {
  if (name == "ID") {
    out = Value(static_cast<long long>(ID));
  } else if (name == "URL") {
    out = Value::Borrow(URL);
  } else if (name == "Title") {
    out = Value::Borrow(Title);
  } else if (name == "PublishTime") {
    out = Value::Borrow(PublishTime);
  } else if (name == "Text") {
    out = Value::Borrow(Text);
  } else if (name == "Image") {
    out = Value::Borrow(Image);
  } else if (name == "MetaKeywords") {
    out = Value::Borrow(MetaKeywords);
  } else if (name == "MetaDescription") {
    out = Value::Borrow(MetaDescription);
  } else {
    return false;
  }
  return true;
}

bool TagDTO::Field(std::string_view name, Value& out) const {
  if (name == "ID") {
    out = Value(static_cast<long long>(ID));
  } else if (name == "URL") {
    out = Value::Borrow(URL);
  } else if (name == "Tag") {
    out = Value::Borrow(Tag);
  } else {
    return false;
  }
  return true;
}

Value ToValue(const ArticlePreviewList& list, std::size_t limit) { return ListOf(list, limit); }

Value ToValue(const TagList& list, std::size_t limit) { return ListOf(list, limit); }

}  // namespace quillmere::dto
