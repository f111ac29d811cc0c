#pragma once

// The editor's rules for an article: the form of a stored article, the
// publication time a save stores, the stored article a form makes (Markdown
// turned into HTML) and the checks of a save against the store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/helpers/validate.hpp"
#include "internal/interfaces/repositories.hpp"
#include "internal/models/models.hpp"
#include "internal/repositories/article_writer.hpp"
#include "internal/services/editor/form.hpp"
#include "platform/core/context.hpp"
#include "platform/core/result.hpp"
#include "platform/validator/validator.hpp"

namespace quillmere::editor {

// The field a taken URL is reported under.
inline constexpr std::string_view kURLField = "ArticleForm.URL";

// Today's local date, "2026-03-05": the date of a new article's form.
std::string Today();

// The publication time to store for the form date `date`: the stored time
// when the date is the stored one; today's date with the time of the save
// (so an article published today comes first); any other day at midnight.
std::string PublishTime(std::string_view date, std::string_view stored);
// The same with a time of day from the form: `clock` ("14:30") on `date`;
// an empty clock leaves it to the rules above.
std::string PublishTime(std::string_view date, std::string_view clock, std::string_view stored);

// The stored article a form makes: Markdown turned into HTML, empty
// optional texts stored as NULL, the publication time `publish`.
repositories::ArticleWrite ToWrite(const EditorForm& form, std::int64_t id, std::string publish);

// The article a posted form previews as, stored nowhere: a date that is no
// calendar date shows as today.
models::Article Previewed(const EditorForm& form, std::int64_t id);

// The form of a stored article: it edits the Markdown `source` when the
// article has one, otherwise its HTML; `own` are its tags. Fails with the
// date parser's error on a stored time it cannot read.
platform::Result<EditorForm> FormOf(const models::Article& article,
                                    const models::NullableString& source,
                                    const std::vector<models::Tag>& own);

// What a save of a form is to do: the messages that stop it (the form's
// rules, a URL another article has), or, with none, the write.
struct Save {
  helpers::ErrorMap errors;
  repositories::ArticleWrite write;
  // The write could not be made: the pool that turns Markdown into HTML
  // off the event loops is full (RunOffLoop's 503).
  platform::Error failed;
};

// Checks a save of `form` (of the article `self`, or a new one) against its
// rules and the store: a URL that another article holds is taken. A failed
// lookup of the URL stops nothing (the store's unique key still refuses a
// taken one). `stored_time` is the article's stored publication time ("" for
// a new one).
boost::asio::awaitable<Save> CheckSave(const interfaces::IArticleRepository& articles,
                                       platform::Context context, const EditorForm& form,
                                       const platform::validator::Validator& v,
                                       const platform::validator::Translator& trans,
                                       std::optional<std::int64_t> self,
                                       std::string_view stored_time);

}  // namespace quillmere::editor
