// The editor's rules for an article save, with its publication time and
// the stored article a form makes.

#include "internal/services/editor/article.hpp"

#include <ctime>
#include <utility>

#include "internal/helpers/datetime.hpp"
#include "internal/mapper/nullable.hpp"
#include "internal/services/editor/markdown.hpp"
#include "internal/services/editor/offload.hpp"

namespace quillmere::editor {
namespace {

// The local date and time, "2026-03-05" and "14:30:00".
std::pair<std::string, std::string> LocalNow() {
  // The date and the time come from a single clock reading, so the pair cannot straddle midnight.
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  // Sixteen bytes hold the ten characters of the date, or the eight of the time, with the closing
  // zero.
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &lt);
  std::strftime(time, sizeof time, "%H:%M:%S", &lt);
  return {date, time};
}

}  // namespace

std::string Today() { return LocalNow().first; }

std::string PublishTime(std::string_view date, std::string_view stored) {
  // With "2021-03-05" against "2021-03-05 14:30:00" the first ten characters match and the whole
  // stored time comes back. The size check makes an empty stored time, as a new article has, fall
  // through to the rules below.
  if (stored.size() >= 10 && stored.substr(0, 10) == date) return std::string(stored);
  auto [today, now] = LocalNow();
  if (date == today) return today + " " + now;
  return std::string(date) + " 00:00:00";
}

std::string PublishTime(std::string_view date, std::string_view clock, std::string_view stored) {
  if (clock.empty()) return PublishTime(date, stored);
  // The stored seconds stay when the minute is the stored one.
  const std::string minute = std::string(date) + " " + std::string(clock);
  // A full stored time has 19 characters and its first 16 end at the minute. For 14:30, a stored
  // "2026-03-05 14:30:27" keeps its 27 seconds; for 14:31 the result is "2026-03-05 14:31:00".
  if (stored.size() == 19 && stored.substr(0, 16) == minute) return std::string(stored);
  return minute + ":00";
}

repositories::ArticleWrite ToWrite(const EditorForm& f, std::int64_t id, std::string publish) {
  repositories::ArticleWrite w;
  models::Article& a = w.article;
  a.ID = id;
  a.URL = f.URL;
  a.Title = f.Title;
  a.PublishTime = std::move(publish);
  a.IsActive = f.IsActive;
  // The text's first image is the page's first unless a cover stands above.
  a.Text = f.IsMarkdown() ? MarkdownToHTML(f.Text, ArticleImageWriter(), !f.Image.empty()) : f.Text;
  a.PreviewText = mapper::NullIfEmpty(f.PreviewText);
  a.Image = mapper::NullIfEmpty(f.Image);
  w.image_alt = mapper::NullIfEmpty(f.ImageAlt);
  a.MetaKeywords = mapper::NullIfEmpty(f.MetaKeywords);
  a.MetaDescription = mapper::NullIfEmpty(f.MetaDescription);
  // For an HTML form the source is left unset, which is how FormOf later knows to open the article
  // as HTML.
  if (f.IsMarkdown()) w.markdown = {f.Text, true};
  w.tags.assign(f.Tags.begin(), f.Tags.end());
  return w;
}

models::Article Previewed(const EditorForm& form, std::int64_t id) {
  std::string date = form.PublishTime;
  // The date is replaced before ToWrite, which takes the publication time as given and does not
  // check it.
  if (!IsCalendarDate(date)) date = Today();
  return ToWrite(form, id, date + " 00:00:00").article;
}

platform::Result<EditorForm> FormOf(const models::Article& article,
                                    const models::NullableString& source,
                                    const std::vector<models::Tag>& own) {
  // The stored time is parsed first, so a bad one fails before any of the form is filled.
  auto t = helpers::ParseDateTime(article.PublishTime);
  if (!t) return platform::Fail(t.error());
  EditorForm form;
  form.Title = article.Title;
  form.Image = article.Image.String;
  form.URL = article.URL;
  // Valid decides here, not the length: a source that is present but empty still opens as
  // Markdown.
  form.Text = source.Valid ? source.String : article.Text;
  form.Format = source.Valid ? "markdown" : "html";
  form.PreviewText = article.PreviewText.String;
  form.MetaKeywords = article.MetaKeywords.String;
  form.MetaDescription = article.MetaDescription.String;
  form.IsActive = article.IsActive;
  form.PublishTime = helpers::FormatDateForm(*t);
  // In "2026-03-05 14:30:00" the five characters from position 11 are "14:30". The size check
  // keeps that slice in range; a shorter time leaves the clock as it was.
  if (article.PublishTime.size() >= 16) form.PublishClock = article.PublishTime.substr(11, 5);
  for (const models::Tag& tag : own) form.Tags.insert(tag.ID);
  return form;
}

boost::asio::awaitable<Save> CheckSave(const interfaces::IArticleRepository& articles,
                                       platform::Context context, const EditorForm& form,
                                       const platform::validator::Validator& v,
                                       const platform::validator::Translator& trans,
                                       std::optional<std::int64_t> self,
                                       std::string_view stored_time) {
  Save save;
  save.errors = Validate(form, v, trans);
  // A URL that already broke a form rule is not looked up, so its first message stays and no query
  // is spent on it.
  if (!save.errors.contains(std::string(kURLField))) {
    auto found = co_await articles.GetByURL(context, form.URL);
    // With no `self`, whichever article is found holds the URL. With one, the article being saved
    // does not conflict with itself.
    if (found && (!self || found->ID != *self)) save.errors[std::string(kURLField)] = kURLTaken;
  }
  if (save.errors.empty()) {
    // The Markdown is turned into HTML off the event loop.
    std::string publish = PublishTime(form.PublishTime, form.PublishClock, stored_time);
    // The work refers to this coroutine's locals by reference, which holds because the frame stays
    // alive across the co_await. A new article is written with the ID 0.
    save.failed = co_await RunOffLoop(
        [&] { save.write = ToWrite(form, self.value_or(0), std::move(publish)); });
  }
  co_return save;
}

}  // namespace quillmere::editor
