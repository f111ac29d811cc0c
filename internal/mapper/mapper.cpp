// Stored records to view records and form records, and back.

#include "internal/mapper/mapper.hpp"

#include "internal/helpers/datetime.hpp"

namespace quillmere::mapper {

platform::Result<std::shared_ptr<const dto::ArticleDTO>> ConvertArticleModelToDTO(
    models::Article m) {
  // Parsed before anything is moved or allocated, so a rejected date leaves no half-filled record
  // behind.
  auto t = helpers::ParseDateTime(m.PublishTime);
  if (!t) return platform::Fail(t.error());
  auto d = std::make_shared<dto::ArticleDTO>();
  d->ID = m.ID;
  d->URL = std::move(m.URL);
  d->Title = std::move(m.Title);
  d->PublishTime = helpers::FormatDateStr(*t);
  d->Text = std::move(m.Text);
  // The Valid flag is not looked at here or in the two lines below: a NULL reaches the page as
  // whatever its String holds, which ScanNullable leaves empty.
  d->Image = std::move(m.Image.String);
  d->MetaKeywords = std::move(m.MetaKeywords.String);
  d->MetaDescription = std::move(m.MetaDescription.String);
  // The record is filled through a pointer to non-const and handed out as const, so its holders
  // can share it but not change it.
  return std::shared_ptr<const dto::ArticleDTO>(std::move(d));
}

platform::Result<dto::ArticlePreviewList> ConvertArticlePreviewModelsToDTO(
    std::vector<models::ArticlePreview> m) {
  auto list = std::make_shared<std::vector<dto::ArticlePreviewDTO>>();
  list->reserve(m.size());
  for (models::ArticlePreview& p : m) {
    auto t = helpers::ParseDateTime(p.PublishTime);
    // Returning here drops the records already converted; their texts were moved out of `m`, which
    // this function owns, so the caller's data is not left half emptied.
    if (!t) return platform::Fail(t.error());
    // Added only after the date has parsed, so each record in the list gets its fields; the
    // reserve above keeps the list from reallocating while it grows.
    dto::ArticlePreviewDTO& d = list->emplace_back();
    d.ID = p.ID;
    d.URL = std::move(p.URL);
    d.Title = std::move(p.Title);
    d.PublishTime = helpers::FormatDateStr(*t);
    d.PreviewText = std::move(p.PreviewText.String);
    d.Image = std::move(p.Image.String);
  }
  // Every record is in its place now: escape each text once for the cards.
  for (dto::ArticlePreviewDTO& d : *list) d.KeepEscapes();
  return dto::ArticlePreviewList(std::move(list));
}

dto::TagList ConvertTagModelsToDTO(std::vector<models::Tag> m) {
  auto list = std::make_shared<std::vector<dto::TagDTO>>();
  list->reserve(m.size());
  for (models::Tag& t : m) {
    dto::TagDTO& d = list->emplace_back();
    d.ID = t.ID;
    d.URL = std::move(t.URL);
    d.Tag = std::move(t.Tag);
  }
  return list;
}

platform::Result<std::unique_ptr<models::ArticleForm>> ConvertArticleModelToForm(
    const models::Article& a, const std::vector<models::Tag>& tags) {
  // Unlike the conversions above, this one reads `a` by const reference, so the texts are copied
  // and the caller's article stays whole.
  auto t = helpers::ParseDateTime(a.PublishTime);
  if (!t) return platform::Fail(t.error());
  auto form = std::make_unique<models::ArticleForm>();
  form->ID = a.ID;
  form->Title = a.Title;
  form->Image = a.Image.String;
  form->URL = a.URL;
  form->Text = a.Text;
  form->PreviewText = a.PreviewText.String;
  form->MetaKeywords = a.MetaKeywords.String;
  form->MetaDescription = a.MetaDescription.String;
  form->IsActive = a.IsActive;
  form->PublishTime = helpers::FormatDateForm(*t);
  // Only the article's own tags get an entry: tags 3 and 7 set Tags[3] and Tags[7], and a repeated
  // tag just sets its entry again.
  for (const models::Tag& tag : tags) form->Tags[tag.ID] = true;
  return form;
}

models::Tag ConvertTagFormToModel(const models::TagForm& form) {
  // Designated initializers must follow the order in which models::Tag declares its fields, so
  // reordering them there breaks this line.
  return models::Tag{.ID = form.ID, .Tag = form.Tag, .URL = form.URL};
}

}  // namespace quillmere::mapper
