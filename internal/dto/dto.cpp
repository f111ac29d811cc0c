// The view records as templates read them: fields by name and by number,
// texts in place, and the lists of records shared with the cache.

#include "internal/dto/dto.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace quillmere::dto {

namespace {

using platform::view::Value;

// Both list overloads of ToValue end here. The `min` keeps the loop inside the vector: 3 entries
// with a limit of 10 give n = 3, and the default limit takes the whole list. Since each entry
// shares the vector's ownership, a single surviving Value keeps all the records alive.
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
  // The field's name as a template spells it; matching is exact and case-sensitive.
  std::string_view name;
  // A pointer to member rather than to a string, so one constant table serves each record of type
  // T.
  std::string T::*member;
};

// Looks a field up by name: the ID first, then a scan of the table. An unknown name returns false
// and leaves `out` as it was.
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

// Gives the number that FieldAtOf takes back: 0 for the ID, table position plus one for a text, -1
// for an unknown name. "Title" stands at position 1 of kPreviewTexts, so its number is 2. The two
// functions must keep the same numbering.
template <class T, std::size_t N>
int IndexOf(std::string_view name, const TextField<T> (&texts)[N]) {
  if (name == "ID") return 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i].name == name) return static_cast<int>(i) + 1;
  }
  return -1;
}

// The inverse of IndexOf, reading by number so that no names are compared. Number 2 on a preview
// reads texts[1], the title.
template <class T, std::size_t N>
bool FieldAtOf(const T& record, int index, Value& out, const TextField<T> (&texts)[N]) {
  if (index == 0) {
    out.SetInt(record.ID);
    return true;
  }
  // N itself is a valid number because the texts run from 1 to N: with the five preview texts, 5
  // is the image and 6 is refused. The -1 of IndexOf is refused here too.
  if (index < 0 || static_cast<std::size_t>(index) > N) return false;
  // `out` refers to the record's own string, so the record must outlive it.
  out.SetBorrow(record.*texts[index - 1].member);
  return true;
}

// The member holding text field `name`, or null.
template <class T, std::size_t N>
const std::string* TextMember(const T& record, std::string_view name,
                              const TextField<T> (&texts)[N]) {
  for (const TextField<T>& f : texts) {
    if (f.name == name) return &(record.*f.member);
  }
  return nullptr;
}

// The order is a contract: it sets the field numbers, and KeepEscapes matches its forms and the
// slots of `kept_` to it by position. The ID has no row because the helpers above handle it
// themselves.
constexpr TextField<ArticlePreviewDTO> kPreviewTexts[] = {
    {"URL", &ArticlePreviewDTO::URL},
    {"Title", &ArticlePreviewDTO::Title},
    {"PublishTime", &ArticlePreviewDTO::PublishTime},
    {"PreviewText", &ArticlePreviewDTO::PreviewText},
    {"Image", &ArticlePreviewDTO::Image},
};

// The texts get the numbers 1 to 7 in this order; inserting a row shifts the number of every row
// after it.
constexpr TextField<ArticleDTO> kArticleTexts[] = {
    {"URL", &ArticleDTO::URL},
    {"Title", &ArticleDTO::Title},
    {"PublishTime", &ArticleDTO::PublishTime},
    {"Text", &ArticleDTO::Text},
    {"Image", &ArticleDTO::Image},
    {"MetaKeywords", &ArticleDTO::MetaKeywords},
    {"MetaDescription", &ArticleDTO::MetaDescription},
};

constexpr TextField<TagDTO> kTagTexts[] = {
    {"URL", &TagDTO::URL},
    {"Tag", &TagDTO::Tag},
};

}  // namespace

bool ArticlePreviewDTO::Field(std::string_view name, Value& out) const {
  return FieldOf(*this, name, out, kPreviewTexts);
}

int ArticlePreviewDTO::FieldIndex(std::string_view name) const {
  return IndexOf(name, kPreviewTexts);
}

bool ArticlePreviewDTO::FieldAt(int index, Value& out) const {
  return FieldAtOf(*this, index, out, kPreviewTexts);
}

// Finds the member in this record, then turns its address into an offset. The ID is not in the
// table, so it gives -1 just like an unknown name.
std::ptrdiff_t ArticlePreviewDTO::TextFieldOffset(std::string_view name) const {
  const std::string* m = TextMember(*this, name, kPreviewTexts);
  return m ? TextOffset(*m) : -1;
}

void ArticlePreviewDTO::KeepEscapes() {
  using platform::view::KeptEscape;
  // Where the cards write each text, in the order of kPreviewTexts.
  static constexpr KeptEscape::Form kForms[] = {
      KeptEscape::kUrl,       // href="/article/{{ .URL }}"
      KeptEscape::kHtml,      // the title
      KeptEscape::kHtml,      // the date
      KeptEscape::kHtml,      // the preview text
      KeptEscape::kUrlStart,  // src="{{ .Image }}"
  };
  // A text added to the table without a form for it stops the build here, instead of leaving the
  // loop below to read past `kForms`.
  static_assert(std::size(kForms) == std::size(kPreviewTexts));
  // `kept_` has its size written out in the header, so it has to grow together with the table.
  static_assert(std::size(kForms) == std::extent_v<decltype(kept_)>);
  for (std::size_t i = 0; i < std::size(kPreviewTexts); ++i) {
    // Slot i holds text i escaped by form i; for i = 4 that is the image, with kUrlStart.
    kept_[i] = KeptEscape(this->*kPreviewTexts[i].member, kForms[i]);
  }
}

// Uses the same table position that KeepEscapes filled, so name and slot agree. The ID has no kept
// escape and gives -1.
std::ptrdiff_t ArticlePreviewDTO::KeptEscapeOffset(std::string_view name) const {
  for (std::size_t i = 0; i < std::size(kPreviewTexts); ++i) {
    if (kPreviewTexts[i].name == name) return KeptOffset(kept_[i]);
  }
  return -1;
}

bool ArticleDTO::Field(std::string_view name, Value& out) const {
  return FieldOf(*this, name, out, kArticleTexts);
}

int ArticleDTO::FieldIndex(std::string_view name) const { return IndexOf(name, kArticleTexts); }

bool ArticleDTO::FieldAt(int index, Value& out) const {
  return FieldAtOf(*this, index, out, kArticleTexts);
}

std::ptrdiff_t ArticleDTO::TextFieldOffset(std::string_view name) const {
  const std::string* m = TextMember(*this, name, kArticleTexts);
  return m ? TextOffset(*m) : -1;
}

bool TagDTO::Field(std::string_view name, Value& out) const {
  return FieldOf(*this, name, out, kTagTexts);
}

int TagDTO::FieldIndex(std::string_view name) const { return IndexOf(name, kTagTexts); }

bool TagDTO::FieldAt(int index, Value& out) const {
  return FieldAtOf(*this, index, out, kTagTexts);
}

std::ptrdiff_t TagDTO::TextFieldOffset(std::string_view name) const {
  const std::string* m = TextMember(*this, name, kTagTexts);
  return m ? TextOffset(*m) : -1;
}

Value ToValue(const ArticlePreviewList& list, std::size_t limit) { return ListOf(list, limit); }

Value ToValue(const TagList& list, std::size_t limit) { return ListOf(list, limit); }

}  // namespace quillmere::dto
