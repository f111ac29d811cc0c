#pragma once

// The editor's article form, its rules and its messages.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/helpers/validate.hpp"
#include "platform/core/fields.hpp"
#include "platform/validator/validator.hpp"

namespace quillmere::editor {

// The article form of the editor. Its fields and form names are those of
// ArticleForm, and its failures are reported under ArticleForm's namespaces
// ("ArticleForm.URL"); the article's id comes from the path only, never
// from a body. Format says what Text holds: "markdown" (new articles, and
// every article saved from Markdown) or "html" (an article stored as HTML
// without a source). Action is the button that sent the form: "save",
// "preview" or "upload". Tags holds the ids of the ticked tags.
struct EditorForm {
  std::string Title;
  std::string Image;
  std::string ImageAlt;  // the cover's description
  std::string URL;
  std::string Text;
  std::string PreviewText;
  std::string MetaKeywords;
  std::string MetaDescription;
  bool IsActive = false;
  std::string PublishTime;   // the form date, "2021-03-05"
  std::string PublishClock;  // the time of day, "14:30"; empty: as before
  std::string Base;          // the revision the form was made from (edit page)
  std::string Format = "markdown";
  std::string Action;
  std::set<std::int64_t> Tags;
  std::string NewTag;     // a tag to add from the form: its name
  std::string NewTagURL;  // and its address

  bool IsMarkdown() const { return Format != "html"; }

  static const platform::fields::Description<EditorForm>& Describe();
};

inline const platform::fields::Description<EditorForm>& EditorForm::Describe() {
  using F = platform::fields::Field<EditorForm>;
  // The form's own rules, except that a draft (IsActive false) and an
  // article without a cover (an empty Image) pass.
  static constexpr F kFields[] = {
      F("Title", "title", "required,max=255", &EditorForm::Title),
      F("Image", "image", "omitempty,uri,max=255", &EditorForm::Image),
      F("ImageAlt", "image_alt", "max=255", &EditorForm::ImageAlt),
      F("URL", "url", "required,max=255", &EditorForm::URL),
      F("Text", "text", "required", &EditorForm::Text),
      F("PreviewText", "preview_text", "max=255", &EditorForm::PreviewText),
      F("MetaKeywords", "meta_keywords", "max=255", &EditorForm::MetaKeywords),
      F("MetaDescription", "meta_description", "max=255", &EditorForm::MetaDescription),
      F("IsActive", "is_active", "", &EditorForm::IsActive),
      F("PublishTime", "publish_time", "required", &EditorForm::PublishTime),
      F("PublishClock", "publish_clock", "", &EditorForm::PublishClock),
      F("Base", "base", "", &EditorForm::Base),
      F("Format", "format", "", &EditorForm::Format),
      F("Action", "action", "", &EditorForm::Action),
      F("NewTag", "new_tag", "", &EditorForm::NewTag),
      F("NewTagURL", "new_tag_url", "", &EditorForm::NewTagURL),
  };
  static constexpr platform::fields::Description<EditorForm> kDescription{"ArticleForm", kFields};
  return kDescription;
}

// The editor's own messages (they name the field in Russian).
inline constexpr std::string_view kURLChars =
    "Адрес (URL) может содержать буквы, в том числе русские, цифры и знаки вроде «-» и «_», "
    "но не пробелы, управляющие символы, «/», «?», «#» и «%»";
inline constexpr std::string_view kBadDate =
    "Дата публикации должна быть настоящей датой в виде ГГГГ-ММ-ДД, например 2026-03-05";
inline constexpr std::string_view kURLTaken = "Статья с данным URL уже существует";
inline constexpr std::string_view kBadClock =
    "Время публикации должно быть в виде ЧЧ:ММ, например 09:30";
// Turning Markdown into HTML takes time that grows with the text: a text
// longer than this is refused with kTextTooLong (for a preview too).
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
inline constexpr std::string_view kTextTooLong =
    "Текст длиннее 1 МиБ: разделите статью на несколько";
// The messages of a posted form that cannot be read (answered 400) or has
// more fields than a form may have (413).
inline constexpr std::string_view kFormMalformed =
    "Форма пришла повреждённой и не сохранена; отправьте её ещё раз";
inline constexpr std::string_view kFormTooLarge = "В форме слишком много полей; она не сохранена";
// The message of "Загрузить" with no file chosen.
inline constexpr std::string_view kNoFileChosen = "Выберите файл";

// True for a time of day written HH:MM (00:00 to 23:59).
bool IsClock(std::string_view clock);

// True when `url` holds no white space, no control character and none of
// "/", "?", "#", "%" (it is one path segment, written as it stands), and is
// not "." or ".." (which a browser resolves away: /article/.. is /).
bool IsURLSegment(std::string_view url);

// True for a real calendar date written YYYY-MM-DD, years 1000 to 9999 (what
// a DATETIME column holds).
bool IsCalendarDate(std::string_view date);

// An empty address filled from the title (helpers::Slug); a given one
// stays as it is.
void FillAddress(EditorForm& form);

// The form's label of a field ("Title" is "Заголовок"); an unknown name
// as it stands.
std::string_view FieldLabel(std::string_view field);

// The form's messages, each naming its field as the form labels it: the
// rules of the record, then the editor's own for a field that has no
// message yet.
helpers::ErrorMap Validate(const EditorForm& form, const platform::validator::Validator& v,
                           const platform::validator::Translator& trans);

}  // namespace quillmere::editor
