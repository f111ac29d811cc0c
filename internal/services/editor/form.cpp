// The editor's form rules: the URL as one path segment, a real calendar
// date, and the form's messages.

#include "internal/services/editor/form.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <chrono>

#include "internal/helpers/translit.hpp"

namespace quillmere::editor {

// Checks and completes the posted article form. FillAddress belongs before Validate, since an
// empty URL fails the record's required rule. Validate runs the declared field rules first and
// words their failures through Message and FieldLabel, then applies IsURLSegment, IsCalendarDate
// and IsClock, so a field that already has a message keeps it. IsURLSegment accepts an empty
// string and leaves that case to the required rule.
bool IsURLSegment(std::string_view url) {
  if (url == "." || url == "..") return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(url.data());
  const std::int32_t n = static_cast<std::int32_t>(url.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, which is why the loop has no increment, and sets c
    // negative on ill-formed bytes.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '/' || c == '?' || c == '#' || c == '%') return false;
    // U+200B and U+FEFF lack the White_Space property, so that test alone would let these
    // invisible characters through.
    if (u_iscntrl(c) || u_isUWhiteSpace(c) || c == 0x200B || c == 0xFEFF) return false;
  }
  return true;
}

bool IsCalendarDate(std::string_view date) {
  // The length test comes first so that the fixed indexes here and below stay in range.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  // Digits are checked before parsing because from_chars would accept a minus sign; four digits at
  // most cannot overflow an int.
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    for (std::size_t i = at; i < at + len; ++i) {
      if (date[i] < '0' || date[i] > '9') return false;
    }
    std::from_chars(date.data() + at, date.data() + at + len, out);
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return false;
  if (y < 1000) return false;
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and month 13 do not.
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(unsigned(m)),
                                     std::chrono::day(unsigned(d)))
      .ok();
}

bool IsClock(std::string_view c) {
  if (c.size() != 5 || c[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (c[i] < '0' || c[i] > '9') return false;
  }
  // Both characters are known digits here, so the minutes need only their tens checked: 23:59
  // gives 23 and passes, 24:00 gives 24 and fails.
  return (c[0] - '0') * 10 + (c[1] - '0') < 24 && c[3] < '6';
}

void FillAddress(EditorForm& form) {
  if (form.URL.empty()) form.URL = helpers::Slug(form.Title);
}

std::string_view FieldLabel(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"Title", "Заголовок"},
      {"URL", "Адрес (URL)"},
      {"PublishTime", "Дата публикации"},
      {"Image", "Обложка"},
      {"ImageAlt", "Описание обложки"},
      {"PreviewText", "Анонс"},
      {"Text", "Текст"},
      {"MetaKeywords", "Ключевые слова"},
      {"MetaDescription", "Описание"},
  };
  for (const auto& [name, label] : kLabels) {
    if (name == field) return label;
  }
  // This view points into the caller's string, unlike the static labels, so it lasts only as long
  // as that string.
  return field;
}

namespace {

// The message of one failed rule, naming the field as the form labels it;
// a rule the form does not use keeps the validator's text.
std::string Message(const platform::validator::FieldError& e,
                    const platform::validator::Translator& trans) {
  const std::string label = "«" + std::string(FieldLabel(e.field)) + "»";
  if (e.tag == "required") return "Заполните поле " + label;
  if (e.tag == "max")
    return "Поле " + label + " может содержать не больше " + e.param + " символов";
  if (e.tag == "uri") {
    return "Поле " + label + " должно быть адресом: /media/… или https://…";
  }
  return trans.Translate(e);
}

}  // namespace

helpers::ErrorMap Validate(const EditorForm& form, const platform::validator::Validator& v,
                           const platform::validator::Translator& trans) {
  helpers::ErrorMap errors;
  if (auto failed = v.Struct(form)) {
    for (const platform::validator::FieldError& e : *failed) {
      // If one field fails several rules, the last failure reported wins.
      errors.insert_or_assign(e.ns, Message(e, trans));
    }
  }
  // The limit counts bytes, not characters; exactly 1048576 still passes.
  if (!errors.contains("ArticleForm.Text") && form.Text.size() > kMaxTextBytes) {
    errors["ArticleForm.Text"] = kTextTooLong;
  }
  if (!errors.contains("ArticleForm.URL") && !IsURLSegment(form.URL)) {
    errors["ArticleForm.URL"] = kURLChars;
  }
  if (!errors.contains("ArticleForm.PublishTime") && !IsCalendarDate(form.PublishTime)) {
    errors["ArticleForm.PublishTime"] = kBadDate;
  }
  // The record sets no rule for the clock, so no earlier message can exist, and empty is allowed.
  if (!form.PublishClock.empty() && !IsClock(form.PublishClock)) {
    errors["ArticleForm.PublishClock"] = kBadClock;
  }
  return errors;
}

}  // namespace quillmere::editor
