#pragma once

// Record conversions: stored records to view records, stored records to
// form records and back.

#include <memory>
#include <vector>

#include "internal/dto/dto.hpp"
#include "internal/models/models.hpp"
#include "platform/core/result.hpp"

namespace quillmere::mapper {

// Stored records to view records. The publication time is printed as the
// reader date; nullable texts become their text part (NULL and an empty text
// give the same record). Records are taken by value so that callers may move
// their texts in instead of copying them.

// One article; fails with the date parser's error, unchanged.
platform::Result<std::shared_ptr<const dto::ArticleDTO>> ConvertArticleModelToDTO(
    models::Article m);

// A list of previews, in input order; stops at the first publication time the
// date parser rejects and returns that error (no partial list). An empty
// input gives an empty list, never a null one.
platform::Result<dto::ArticlePreviewList> ConvertArticlePreviewModelsToDTO(
    std::vector<models::ArticlePreview> m);

// A list of tags, in input order; never null.
dto::TagList ConvertTagModelsToDTO(std::vector<models::Tag> m);

// Stored records to form records and back.

// The form of a stored article: the nullable texts give their text part, the
// publication time its form date, and Tags is true for the ID of each of
// `tags` (the article's own tags). Fails with the date parser's error,
// unchanged, and no form.
platform::Result<std::unique_ptr<models::ArticleForm>> ConvertArticleModelToForm(
    const models::Article& a, const std::vector<models::Tag>& tags);

// The stored tag of a form: ID, Tag and URL, field by field.
models::Tag ConvertTagFormToModel(const models::TagForm& form);

}  // namespace quillmere::mapper
