// The editor's article pages: each binds its form, has the editor's rules
// check it, writes, flushes and redirects.

#include "internal/services/handler/admin/article_editor.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dto/dto.hpp"
#include "internal/helpers/datetime.hpp"
#include "internal/helpers/reading.hpp"
#include "internal/helpers/trans.hpp"
#include "internal/mapper/mapper.hpp"
#include "internal/repositories/article_writer.hpp"
#include "internal/services/editor/article.hpp"
#include "internal/services/editor/diff.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/editor/form.hpp"
#include "internal/services/editor/offload.hpp"
#include "internal/services/handler/admin/form_outcome.hpp"
#include "internal/services/handler/admin/path_id.hpp"
#include "internal/services/handler/flush.hpp"
#include "internal/services/handler/pages.hpp"
#include "internal/services/media/library.hpp"
#include "internal/services/schedule/schedule.hpp"
#include "platform/core/fields.hpp"
#include "platform/core/text.hpp"
#include "platform/form/form.hpp"
#include "platform/sql/db.hpp"
#include "platform/validator/validator.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler::admin {
namespace {

using editor::EditorForm;
using platform::Error;
using platform::http::Ctx;
using platform::view::Map;
using platform::view::Value;

constexpr std::string_view kLayout = "admin/_layout";
using editor::kURLField;
constexpr std::string_view kUploadField = "upload";
// The tag page's own message for a taken address.
constexpr std::string_view kTagURLTaken = "Тег с данным URL уже существует";

// What the handlers share: the app, the writer and the media library.
struct Editor {
  explicit Editor(const interfaces::IApp& a)
      : app(a), writer(a.GetDBService()), media(editor::MediaDir(a.GetEnvService())) {}
  const interfaces::IApp& app;
  repositories::articleWriter writer;
  media::Library media;
};

// The raw value of the query parameter `name` of the request's address
// (nullopt when it has none).
std::optional<std::string_view> QueryValue(const Ctx& ctx, std::string_view name) {
  std::string_view target = ctx.OriginalUrl();
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return std::nullopt;
}

// True when the address carries the notice `name` ("?saved=1").
bool Notice(const Ctx& ctx, std::string_view name) { return QueryValue(ctx, name) == "1"; }

// True for an address the media store gives: "/media/" and a name it makes.
bool IsMediaAddress(std::string_view a) {
  constexpr std::string_view kPrefix = "/media/";
  return a.starts_with(kPrefix) && media::IsMediaName(a.substr(kPrefix.size()));
}

// The address of an image a save stored on its way ("?uploaded=/media/..."),
// when it is one the media store could have given.
std::string UploadedNotice(const Ctx& ctx) {
  auto v = QueryValue(ctx, "uploaded");
  if (!v || !IsMediaAddress(*v)) return {};
  return std::string(*v);
}

// A posted form laid onto `form`: the fields it names replace the form's,
// the ticked tags ("tags", repeated) replace its tags, and `file` is the
// bytes of a chosen file ("upload"; its name is never looked at).
// A body with more fields than a form may have: told apart from a
// malformed one, which is every other failure.
const Error& TooManyFields() {
  static const Error kTooMany = Error::Status(413, "Request Entity Too Large");
  return kTooMany;
}

Error BindPosted(const Ctx& ctx, EditorForm& form, std::optional<std::string_view>& file) {
  std::set<std::int64_t> tags;
  std::size_t parts = 0;
  platform::form::PartSink sink = [&](const platform::form::Part& p) -> Error {
    if (++parts > platform::form::kMaxFields) return TooManyFields();
    if (platform::text::IEquals(p.name, "tags")) {
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), id);
      if (ec == std::errc() && end == p.value.data() + p.value.size()) tags.insert(id);
    } else if (platform::text::IEquals(p.name, kUploadField) && !p.filename.empty()) {
      file = p.value;
    }
    return Error();
  };
  if (Error err = platform::form::BindForm(ctx.Header("Content-Type"), ctx.Body(), form, sink)) {
    return err;
  }
  form.Tags = std::move(tags);
  return Error();
}

Value FormValue(const EditorForm& f) {
  Map m;
  m["Title"] = f.Title;
  m["Image"] = f.Image;
  m["ImageAlt"] = f.ImageAlt;
  m["URL"] = f.URL;
  m["Text"] = f.Text;
  m["PreviewText"] = f.PreviewText;
  m["MetaKeywords"] = f.MetaKeywords;
  m["MetaDescription"] = f.MetaDescription;
  m["IsActive"] = f.IsActive;
  m["PublishTime"] = f.PublishTime;
  m["PublishClock"] = f.PublishClock;
  m["Base"] = f.Base;
  m["Format"] = f.IsMarkdown() ? "markdown" : "html";
  Map tags;
  for (std::int64_t id : f.Tags) tags[std::to_string(id)] = true;
  m["Tags"] = Value(std::move(tags));
  m["NewTag"] = f.NewTag;
  m["NewTagURL"] = f.NewTagURL;
  return Value(std::move(m));
}

// "5 марта 2026, 14:30" of a stored time (the text as it stands when it
// does not parse).
std::string ShownTime(const std::string& stored) {
  auto t = helpers::ParseDateTime(stored);
  if (!t || stored.size() < 16) return stored;
  return helpers::FormatDateStr(*t) + ", " + stored.substr(11, 5);
}

// What the form page shows besides the form.
struct FormExtras {
  std::int64_t id = 0;  // 0 on the add page
  bool active = false;  // the stored flag (edit page)
  std::string url;      // the stored URL (edit page)
  bool saved = false;
  std::string uploaded;  // the address of an image stored by this request
  std::string snippet;   // its Markdown, when the cover was taken
  // A save refused because the article changed since the form was made:
  // the stored title and text, shown beside the author's.
  bool conflict = false;
  std::string stored_title;
  std::string stored_text;
};

Error RenderForm(Ctx& ctx, const EditorForm& form, const helpers::ErrorMap& errors,
                 const dto::TagList& tags, const FormExtras& x) {
  Map map;
  map["form"] = FormValue(form);
  map["errors"] = dto::ToValue(errors);
  map["tags"] = dto::ToValue(tags);
  map["section"] = "article";
  map["title"] = x.id ? "Редактирование статьи" : "Новая статья";
  map["action"] = x.id ? "/admin/article/edit/" + std::to_string(x.id) : "/admin/article/add";
  map["id"] = static_cast<long long>(x.id);
  map["stored"] = Value(Map{{"active", x.active}, {"url", x.url}});
  map["saved"] = x.saved;
  map["uploaded"] = x.uploaded;
  map["snippet"] = x.snippet;
  map["uploadURL"] = "/admin/media/upload";
  map["conflict"] = x.conflict;
  map["storedTitle"] = x.stored_title;
  map["storedText"] = x.stored_text;
  return ctx.Render("admin/article_editor", Value(std::move(map)), kLayout);
}

// An article in the public layout with the preview banner and noindex;
// `edit` is the address of its form (empty for the add page).
boost::asio::awaitable<Error> RenderPreview(const Editor& ed, Ctx& ctx, models::Article article,
                                            std::string edit) {
  auto data = co_await handler::ArticlePageData(ed.app, ctx.Context(), std::move(article));
  if (!data) co_return data.error();
  data->erase("canonicalURL");
  data->erase("og");
  (*data)["preview"] = true;
  (*data)["previewEdit"] = std::move(edit);
  co_return ctx.Render("article", Value(std::move(*data)), "_layout");
}

// The posted form previewed: stored nothing.
boost::asio::awaitable<Error> PreviewPosted(const Editor& ed, Ctx& ctx, const EditorForm& form,
                                            std::int64_t id) {
  std::string edit = id ? "/admin/article/edit/" + std::to_string(id) : std::string();
  // The Markdown is turned into HTML off the event loop.
  models::Article article;
  if (Error err = co_await editor::RunOffLoop([&] { article = editor::Previewed(form, id); })) {
    co_return err;
  }
  co_return co_await RenderPreview(ed, ctx, std::move(article), std::move(edit));
}

// A chosen file stored in the media folder: its address goes into the
// cover field when that is empty, else it is offered as Markdown. A refused
// file is a message under "upload"; a failure to store it is the request's.
boost::asio::awaitable<Error> Upload(const Editor& ed, std::string_view bytes, EditorForm& form,
                                     helpers::ErrorMap& errors, FormExtras& x) {
  // Decoded off the event loop; a refusal (422) or a full queue (503) is
  // the form's message.
  auto saved = co_await ed.media.SaveOffLoop(bytes);
  if (!saved) {
    const int status = saved.error().StatusCode();
    if (status != 422 && status != 503) co_return saved.error();
    errors[std::string(kUploadField)] = saved.error().Text();
    co_return Error();
  }
  x.uploaded = *saved;
  if (form.Image.empty()) {
    form.Image = *saved;
  } else {
    x.snippet = "![](" + *saved + ")";
  }
  co_return Error();
}

constexpr std::string_view kConflict =
    "Статью сохранили после того, как вы открыли эту форму (в другой вкладке или окне). "
    "Ваш текст не сохранён, но и не потерян: он в форме. Сохранённый текст — рядом; перенесите "
    "нужное и нажмите «Сохранить» ещё раз, чтобы записать свою версию.";

// The stored title and editable text (the Markdown source, or the HTML of
// an article written in HTML) of an article.
boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> StoredSource(
    const Editor& ed, Ctx& ctx, std::int64_t id) {
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), id);
  if (!article) co_return platform::Fail(article.error());
  auto source = co_await ed.writer.GetMarkdown(ctx.Context(), id);
  if (!source) co_return platform::Fail(source.error());
  co_return std::pair<std::string, std::string>(
      std::move(article->Title), source->Valid ? std::move(source->String) : article->Text);
}

// A valid form saved (created when `self` is empty), the cache flushed (after
// a write whose outcome is unknown too) and the browser sent to the
// article's form with the notice (answered).
// Messages (the form's, a taken URL, a lost race for the URL) are the
// outcome's errors and store nothing; a store failure is the request's.
boost::asio::awaitable<platform::Result<FormOutcome>> Save(
    const Editor& ed, Ctx& ctx, const EditorForm& form, const platform::validator::Validator& v,
    const platform::validator::Translator& trans, std::optional<std::int64_t> self,
    std::string stored_time, std::string_view uploaded) {
  FormOutcome outcome;
  editor::Save save = co_await editor::CheckSave(ed.app.GetArticleRepository(), ctx.Context(), form,
                                                 v, trans, self, stored_time);
  helpers::ErrorMap& errors = outcome.errors;
  errors = std::move(save.errors);
  if (!errors.empty()) co_return outcome;
  if (save.failed) co_return platform::Fail(save.failed);
  repositories::ArticleWrite& w = save.write;
  w.author = ed.app.GetEnvService().GetAdminUser();
  w.saved_time = helpers::LocalNow();
  // A publication time still to come that the save sets, moves or takes
  // away: the watcher reads the next one at once, not at its next recheck.
  const bool schedule_changes =
      (w.article.IsActive && w.article.PublishTime > w.saved_time) || stored_time > w.saved_time;

  // The cache is emptied after the write unless it provably changed
  // nothing: a write whose answer was lost may have been stored.
  std::int64_t id = 0;
  Error err;
  if (self) {
    id = *self;
    err =
        co_await handler::WriteAndFlush(ed.app, ctx, ed.writer.Update(ctx.Context(), std::move(w)));
  } else {
    auto created =
        co_await handler::WriteAndFlush(ed.app, ctx, ed.writer.Create(ctx.Context(), std::move(w)));
    if (created) {
      id = *created;
    } else {
      err = created.error();
    }
  }
  // After a write whose answer was lost too: it may have been stored.
  if (schedule::Watcher* watcher = ed.app.GetSchedule(); watcher && schedule_changes) {
    if (!err || !IsDuplicateKey(err)) watcher->Reschedule();
  }
  if (err) {
    if (!IsDuplicateKey(err)) co_return platform::Fail(err);
    errors[std::string(kURLField)] = editor::kURLTaken;
    co_return outcome;
  }
  outcome.answered = true;
  std::string to = "/admin/article/edit/" + std::to_string(id) + "?saved=1";
  if (!uploaded.empty()) to += "&uploaded=" + std::string(uploaded);
  ctx.Redirect(to);
  co_return outcome;
}

// "Добавить тег" on the article form: the new tag's name and address by
// the tag page's own rules and messages (under TagForm's names), the tag
// added and ticked, the page cache emptied; the article itself is not
// saved, and the form comes back with everything typed in it.
boost::asio::awaitable<void> AddInlineTag(const Editor& ed, Ctx& ctx, EditorForm& form,
                                          const platform::validator::Validator& v,
                                          const platform::validator::Translator& trans,
                                          helpers::ErrorMap& errors) {
  models::TagForm tag;
  tag.Tag = form.NewTag;
  tag.URL = form.NewTagURL;
  if (auto failed = v.Struct(tag)) errors = helpers::FormatValidateErrors(failed, trans);
  const interfaces::ITagRepository& tags = ed.app.GetTagRepository();
  if (!errors.contains("TagForm.URL")) {
    auto found = co_await tags.GetByURL(ctx.Context(), tag.URL);
    if (found) errors["TagForm.URL"] = std::string(kTagURLTaken);
  }
  if (!errors.empty()) co_return;
  Error err = co_await handler::WriteAndFlush(
      ed.app, ctx, tags.Add(ctx.Context(), mapper::ConvertTagFormToModel(tag)));
  if (err) {
    errors["TagForm.URL"] = IsDuplicateKey(err) ? std::string(kTagURLTaken) : err.Text();
    co_return;
  }
  auto added = co_await tags.GetByURL(ctx.Context(), tag.URL);
  if (added) form.Tags.insert(added->ID);
  form.NewTag.clear();
  form.NewTagURL.clear();
}

// A POST to the add page (no `self`) or to the edit page, laid onto `form`:
// upload, preview or save, as the form asks.
boost::asio::awaitable<platform::Result<FormOutcome>> Posted(const Editor& ed, Ctx& ctx,
                                                             EditorForm& form, FormExtras& x,
                                                             std::optional<std::int64_t> self,
                                                             std::string stored_time) {
  platform::validator::Validator v;
  auto trans = helpers::GetDefaultTranslator(v);
  if (!trans) co_return platform::Fail(trans.error());
  std::optional<std::string_view> file;
  // The posted form says these for itself: one without them (no time, no
  // revision) keeps the rules it had before they existed.
  form.PublishClock.clear();
  form.Base.clear();
  FormOutcome outcome;
  // A body that cannot be read is the form's message, not a failure of the
  // server: the form again as it was, 400 (413 for too many fields).
  const EditorForm before = form;
  if (Error err = BindPosted(ctx, form, file)) {
    const bool too_many = err == TooManyFields();
    form = before;
    ctx.Status(too_many ? 413 : 400);
    outcome.errors["form"] = too_many ? editor::kFormTooLarge : editor::kFormMalformed;
    co_return outcome;
  }
  if (file) {
    if (Error err = co_await Upload(ed, *file, form, outcome.errors, x)) {
      co_return platform::Fail(err);
    }
    // "Сохранить" with a chosen file stores the image, then the article;
    // a refused file stops the save with its message.
    if (form.Action != "save" || !outcome.errors.empty()) co_return outcome;
  } else if (form.Action == "upload") {
    // "Загрузить" without a file stores nothing.
    outcome.errors[std::string(kUploadField)] = editor::kNoFileChosen;
    co_return outcome;
  }
  if (form.Action == "preview" && form.Text.size() > editor::kMaxTextBytes) {
    outcome.errors["ArticleForm.Text"] = editor::kTextTooLong;
    co_return outcome;
  }
  if (form.Action == "addtag") {
    co_await AddInlineTag(ed, ctx, form, v, *trans, outcome.errors);
    co_return outcome;
  }
  if (form.Action == "preview") {
    if (Error err = co_await PreviewPosted(ed, ctx, form, self.value_or(0))) {
      co_return platform::Fail(err);
    }
    outcome.answered = true;
    co_return outcome;
  }
  // An empty address comes from the title, as the form's script fills it.
  editor::FillAddress(form);
  // A form made before the article's last save would overwrite that save:
  // refused, with the stored text beside the author's, and the form now
  // based on the stored article, so that saving again is the author's choice.
  if (self && !form.Base.empty()) {
    auto latest = co_await ed.writer.LatestRevision(ctx.Context(), *self);
    if (!latest) co_return platform::Fail(latest.error());
    if (form.Base != std::to_string(*latest)) {
      auto stored = co_await StoredSource(ed, ctx, *self);
      if (!stored) co_return platform::Fail(stored.error());
      x.conflict = true;
      x.stored_title = std::move(stored->first);
      x.stored_text = std::move(stored->second);
      form.Base = std::to_string(*latest);
      outcome.errors["conflict"] = std::string(kConflict);
      co_return outcome;
    }
  }
  co_return co_await Save(ed, ctx, form, v, *trans, self, std::move(stored_time), x.uploaded);
}

// A query value as the browser's form sends it: "+" a space, then
// percent-decoded; nullopt for a broken escape. At most 100 bytes are kept.
std::optional<std::string> FormValueOf(std::string_view raw) {
  std::string plus(raw.substr(0, 300));
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  auto decoded = platform::text::PercentDecode(plus);
  if (!decoded) return std::nullopt;
  std::string_view trimmed = platform::text::TrimSpace(*decoded);
  return std::string(trimmed.substr(0, 100));
}

constexpr std::int64_t kListPage = 50;

boost::asio::awaitable<Error> List(const Editor& ed, Ctx& ctx) {
  repositories::ListQuery q;
  q.now = helpers::LocalNow();
  q.limit = kListPage;
  if (auto word = QueryValue(ctx, "q")) q.word = FormValueOf(*word).value_or("");
  std::string filter = "all";
  static constexpr std::pair<std::string_view, repositories::ListFilter> kFilters[] = {
      {"all", repositories::ListFilter::kAll},
      {"drafts", repositories::ListFilter::kDrafts},
      {"scheduled", repositories::ListFilter::kScheduled},
      {"published", repositories::ListFilter::kPublished},
  };
  if (auto f = QueryValue(ctx, "filter")) {
    for (const auto& [name, value] : kFilters) {
      if (*f == name) {
        filter = name;
        q.filter = value;
      }
    }
  }
  std::int64_t page = 1;
  if (auto p = QueryValue(ctx, "page")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
    if (ec == std::errc() && end == p->data() + p->size() && n >= 1 && n <= 1000000) page = n;
  }
  q.offset = (page - 1) * kListPage;
  auto found = co_await ed.writer.GetPage(ctx.Context(), q);
  if (!found) co_return found.error();
  platform::view::List rows;
  rows.reserve(found->entries.size());
  for (repositories::ArticleListEntry& e : found->entries) {
    auto t = helpers::ParseDateTime(e.preview.PublishTime);
    if (!t) co_return t.error();
    Map row;
    row["ID"] = static_cast<long long>(e.preview.ID);
    row["URL"] = std::move(e.preview.URL);
    row["Title"] = std::move(e.preview.Title);
    row["PublishTime"] = helpers::FormatDateStr(*t);
    row["IsActive"] = e.IsActive;
    // Published, but not before its time: on no public page until then.
    const bool scheduled = e.IsActive && e.preview.PublishTime > q.now;
    row["Scheduled"] = scheduled;
    if (scheduled) row["ScheduledAt"] = ShownTime(e.preview.PublishTime);
    row["Reading"] = helpers::ReadingTime(helpers::ReadingMinutes(e.Words));
    rows.emplace_back(std::move(row));
  }
  const std::int64_t pages = std::max<std::int64_t>(1, (found->total + kListPage - 1) / kListPage);
  // The address of another page of the same search and filter.
  auto link = [&](std::int64_t n) {
    std::string to = "/admin?filter=" + filter;
    if (!q.word.empty()) to += "&q=" + boost::urls::encode(q.word, boost::urls::unreserved_chars);
    if (n > 1) to += "&page=" + std::to_string(n);
    return to;
  };
  Map map;
  map["articles"] = Value(std::move(rows));
  map["section"] = "article";
  map["deleted"] = Notice(ctx, "deleted");
  map["q"] = q.word;
  map["filter"] = filter;
  map["total"] = static_cast<long long>(found->total);
  map["page"] = static_cast<long long>(page);
  map["pages"] = static_cast<long long>(pages);
  map["prev"] = page > 1 ? link(page - 1) : std::string();
  map["next"] = page < pages ? link(page + 1) : std::string();
  map["searching"] = !q.word.empty() || filter != "all";
  co_return ctx.Render("admin/article_editor_list", Value(std::move(map)), kLayout);
}

boost::asio::awaitable<Error> Add(const Editor& ed, Ctx& ctx) {
  EditorForm form;
  form.PublishTime = editor::Today();
  helpers::ErrorMap errors;
  FormExtras x;
  if (ctx.Method() == "POST") {
    auto posted = co_await Posted(ed, ctx, form, x, std::nullopt, "");
    if (!posted) co_return posted.error();
    if (posted->answered) co_return Error();
    errors = std::move(posted->errors);
  }
  // Read after the post: a tag it added is among them.
  auto all = co_await ed.app.GetTagRepository().GetAll(ctx.Context());
  if (!all) co_return all.error();
  co_return RenderForm(ctx, form, errors, mapper::ConvertTagModelsToDTO(std::move(*all)), x);
}

boost::asio::awaitable<Error> Edit(const Editor& ed, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return NotFoundIfNoRows(article.error());
  auto own = co_await ed.app.GetTagRepository().GetByArticleID(ctx.Context(), *id);
  if (!own) co_return own.error();
  auto source = co_await ed.writer.GetMarkdown(ctx.Context(), *id);
  if (!source) co_return NotFoundIfNoRows(source.error());
  auto stored_form = editor::FormOf(*article, *source, *own);
  if (!stored_form) co_return stored_form.error();
  EditorForm& form = *stored_form;
  auto latest = co_await ed.writer.LatestRevision(ctx.Context(), *id);
  if (!latest) co_return latest.error();
  form.Base = std::to_string(*latest);
  auto alt = co_await ed.writer.GetImageAlt(ctx.Context(), *id);
  if (!alt) co_return NotFoundIfNoRows(alt.error());
  form.ImageAlt = alt->String;

  helpers::ErrorMap errors;
  FormExtras x;
  x.id = *id;
  x.active = article->IsActive;
  x.url = article->URL;
  if (ctx.Method() == "POST") {
    auto posted = co_await Posted(ed, ctx, form, x, *id, article->PublishTime);
    if (!posted) co_return posted.error();
    if (posted->answered) co_return Error();
    errors = std::move(posted->errors);
  } else {
    x.saved = Notice(ctx, "saved");
    x.uploaded = UploadedNotice(ctx);
    if (!x.uploaded.empty() && x.uploaded != form.Image) x.snippet = "![](" + x.uploaded + ")";
  }
  auto all = co_await ed.app.GetTagRepository().GetAll(ctx.Context());
  if (!all) co_return all.error();
  co_return RenderForm(ctx, form, errors, mapper::ConvertTagModelsToDTO(std::move(*all)), x);
}

boost::asio::awaitable<Error> Delete(const Editor& ed, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return NotFoundIfNoRows(article.error());
  if (ctx.Method() == "POST") {
    if (Error err =
            co_await handler::WriteAndFlush(ed.app, ctx, ed.writer.Delete(ctx.Context(), *id)))
      co_return err;
    ctx.Redirect("/admin?deleted=1");
    co_return Error();
  }
  Map map;
  map["id"] = static_cast<long long>(*id);
  map["articleTitle"] = std::move(article->Title);
  map["url"] = std::move(article->URL);
  map["active"] = article->IsActive;
  map["section"] = "article";
  map["title"] = "Удаление статьи";
  co_return ctx.Render("admin/article_delete", Value(std::move(map)), kLayout);
}

boost::asio::awaitable<Error> Preview(const Editor& ed, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return NotFoundIfNoRows(article.error());
  co_return co_await RenderPreview(ed, ctx, std::move(*article),
                                   "/admin/article/edit/" + std::to_string(*id));
}

// The revision id of the path (":rev").
platform::Result<std::int64_t> PathRevision(const Ctx& ctx) {
  std::string_view raw = ctx.Param("rev");
  std::int64_t rev = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), rev);
  if (ec != std::errc() || end != raw.data() + raw.size() || rev <= 0) {
    return platform::Fail(platform::http::NotFound());
  }
  return rev;
}

boost::asio::awaitable<Error> Revisions(const Editor& ed, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return NotFoundIfNoRows(article.error());
  auto all = co_await ed.writer.GetRevisions(ctx.Context(), *id);
  if (!all) co_return all.error();
  platform::view::List rows;
  for (repositories::Revision& r : *all) {
    Map row;
    row["ID"] = static_cast<long long>(r.ID);
    row["Time"] = ShownTime(r.ReplacedTime);
    row["By"] = std::move(r.ReplacedBy);
    row["Title"] = std::move(r.Title);
    rows.emplace_back(std::move(row));
  }
  Map map;
  map["id"] = static_cast<long long>(*id);
  map["articleTitle"] = std::move(article->Title);
  map["revisions"] = Value(std::move(rows));
  map["kept"] = static_cast<long long>(repositories::kKeptRevisions);
  map["section"] = "article";
  map["title"] = "Версии статьи";
  co_return ctx.Render("admin/article_revisions", Value(std::move(map)), kLayout);
}

// GET: one revision as its difference against the current text; POST
// ("Восстановить"): the revision made the current text by a save of the
// stored article with its title, announcement and text (the text it
// replaces becomes a revision in turn).
boost::asio::awaitable<Error> Revision(const Editor& ed, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto rev_id = PathRevision(ctx);
  if (!rev_id) co_return rev_id.error();
  auto article = co_await ed.app.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return NotFoundIfNoRows(article.error());
  auto rev = co_await ed.writer.GetRevision(ctx.Context(), *id, *rev_id);
  if (!rev) co_return NotFoundIfNoRows(rev.error());
  auto source = co_await ed.writer.GetMarkdown(ctx.Context(), *id);
  if (!source) co_return NotFoundIfNoRows(source.error());

  if (ctx.Method() == "POST") {
    auto own = co_await ed.app.GetTagRepository().GetByArticleID(ctx.Context(), *id);
    if (!own) co_return own.error();
    auto form = editor::FormOf(*article, *source, *own);
    if (!form) co_return form.error();
    form->Title = rev->Title;
    form->PreviewText = rev->PreviewText.String;
    form->Text = rev->Markdown.Valid ? rev->Markdown.String : rev->Text;
    form->Format = rev->Markdown.Valid ? "markdown" : "html";
    form->Action = "save";
    auto alt = co_await ed.writer.GetImageAlt(ctx.Context(), *id);
    if (!alt) co_return NotFoundIfNoRows(alt.error());
    form->ImageAlt = alt->String;
    platform::validator::Validator v;
    auto trans = helpers::GetDefaultTranslator(v);
    if (!trans) co_return trans.error();
    auto saved = co_await Save(ed, ctx, *form, v, *trans, *id, article->PublishTime, "");
    if (!saved) co_return saved.error();
    if (saved->answered) co_return Error();
    // The stored article breaks a rule of today's form (a taken address):
    // the form shows the restored text with the messages, nothing stored.
    auto all = co_await ed.app.GetTagRepository().GetAll(ctx.Context());
    if (!all) co_return all.error();
    FormExtras x;
    x.id = *id;
    x.active = article->IsActive;
    x.url = article->URL;
    co_return RenderForm(ctx, *form, saved->errors, mapper::ConvertTagModelsToDTO(std::move(*all)),
                         x);
  }

  const std::string current = source->Valid ? source->String : article->Text;
  const std::string before = rev->Markdown.Valid ? rev->Markdown.String : rev->Text;
  // Two long revisions make the difference a large table: it is worked out
  // off the event loop, like the editor's other heavy steps.
  std::vector<editor::DiffLine> diff;
  if (Error err = co_await editor::RunOffLoop([&] { diff = editor::DiffLines(before, current); }))
    co_return err;
  platform::view::List lines;
  int removed = 0, added = 0;
  for (editor::DiffLine& l : diff) {
    Map line;
    line["Kind"] = l.kind == editor::DiffLine::kSame      ? "same"
                   : l.kind == editor::DiffLine::kRemoved ? "removed"
                                                          : "added";
    removed += l.kind == editor::DiffLine::kRemoved;
    added += l.kind == editor::DiffLine::kAdded;
    line["Text"] = std::move(l.text);
    lines.emplace_back(std::move(line));
  }
  Map map;
  map["id"] = static_cast<long long>(*id);
  map["rev"] = static_cast<long long>(rev->ID);
  map["articleTitle"] = article->Title;
  map["revTitle"] = rev->Title;
  map["titleChanged"] = rev->Title != article->Title;
  map["time"] = ShownTime(rev->ReplacedTime);
  map["by"] = rev->ReplacedBy;
  map["lines"] = Value(std::move(lines));
  map["removed"] = static_cast<long long>(removed);
  map["added"] = static_cast<long long>(added);
  map["section"] = "article";
  map["title"] = "Версия статьи";
  co_return ctx.Render("admin/article_revision", Value(std::move(map)), kLayout);
}

// A JSON text of `s` (quotes, backslashes and control bytes escaped).
std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// POST /admin/media/upload, the form script's upload of an image pasted or
// dropped into the text: {"url": address} or {"error": message} (422).
boost::asio::awaitable<Error> UploadImage(const Editor& ed, Ctx& ctx) {
  EditorForm form;
  std::optional<std::string_view> file;
  if (Error err = BindPosted(ctx, form, file)) co_return err;
  ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
  if (!file) {
    ctx.Status(422);
    ctx.SetBody("{\"error\": " + JsonText("Выберите файл изображения") + "}");
    co_return Error();
  }
  // Decoded off the event loop; a refusal (422) or a full queue (503) is
  // the answer's message.
  auto saved = co_await ed.media.SaveOffLoop(*file);
  if (!saved) {
    const int status = saved.error().StatusCode();
    if (status != 422 && status != 503) co_return saved.error();
    ctx.Status(status);
    ctx.SetBody("{\"error\": " + JsonText(saved.error().Text()) + "}");
    co_return Error();
  }
  ctx.SetBody("{\"url\": " + JsonText(*saved) + "}");
  co_return Error();
}

// GET: the uploaded files, newest first, each with the number of articles
// that name it (cover or text, drafts included); a file no article names
// can be deleted. POST (delete=NAME): that file removed, when no article
// names it; its address then answers 404.
boost::asio::awaitable<Error> MediaList(const Editor& ed, Ctx& ctx) {
  auto texts = co_await ed.writer.GetMediaTexts(ctx.Context());
  if (!texts) co_return texts.error();
  auto uses = [&](const std::string& name) {
    const std::string address = "/media/" + name;
    long long n = 0;
    for (const std::string& t : *texts) n += t.find(address) != std::string::npos;
    return n;
  };
  std::string message;
  if (ctx.Method() == "POST") {
    platform::form::PartSink sink = [&](const platform::form::Part&) { return Error(); };
    struct Posted {
      std::string Delete;
      static const platform::fields::Description<Posted>& Describe() {
        using F = platform::fields::Field<Posted>;
        static constexpr F kFields[] = {F("Delete", "delete", "", &Posted::Delete)};
        static constexpr platform::fields::Description<Posted> kDescription{"MediaForm", kFields};
        return kDescription;
      }
    } posted;
    if (Error err = platform::form::BindForm(ctx.Header("Content-Type"), ctx.Body(), posted, sink))
      co_return err;
    if (!media::IsMediaName(posted.Delete)) {
      message = "Такого файла нет";
    } else if (uses(posted.Delete) > 0) {
      message = "Файл используется в статье: его не удалить";
    } else {
      // The upload goes with its copies and link preview.
      if (std::error_code ec = media::RemoveUpload(ed.media.dir(), posted.Delete)) {
        co_return Error("media: " + ec.message());
      }
      ctx.Redirect("/admin/media?deleted=1");
      co_return Error();
    }
  }
  struct File {
    std::string name;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time;
  };
  std::vector<File> files;
  std::error_code ec;
  // The uploads only: their copies and link previews go with them.
  const std::set<std::string> made = media::MadeImages(ed.media.dir());
  for (const auto& entry : std::filesystem::directory_iterator(ed.media.dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!media::IsMediaName(name) || !entry.is_regular_file() || made.contains(name)) continue;
    files.push_back({name, entry.file_size(), entry.last_write_time()});
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.time > b.time; });
  platform::view::List rows;
  long long unused = 0;
  for (const File& f : files) {
    Map row;
    const long long n = uses(f.name);
    unused += n == 0;
    row["Name"] = f.name;
    row["Short"] = f.name.substr(0, 12) + "…" + f.name.substr(f.name.find('.'));
    row["Size"] = std::to_string((f.size + 1023) / 1024) + " КиБ";
    row["Uses"] = n;
    rows.emplace_back(std::move(row));
  }
  Map map;
  map["files"] = Value(std::move(rows));
  map["unused"] = unused;
  map["message"] = message;
  map["deleted"] = Notice(ctx, "deleted");
  map["section"] = "article";
  map["title"] = "Медиафайлы";
  co_return ctx.Render("admin/media", Value(std::move(map)), kLayout);
}

}  // namespace

// The handlers keep the shared Editor alive; each lambda only forwards to a
// coroutine function with a pointer to it, so no coroutine frame refers to
// a lambda object.
ArticleEditorRoutes ArticleEditorHandlers(const interfaces::IApp& app) {
  auto ed = std::make_shared<const Editor>(app);
  return ArticleEditorRoutes{
      .list = [ed](Ctx& ctx) { return List(*ed, ctx); },
      .add = [ed](Ctx& ctx) { return Add(*ed, ctx); },
      .edit = [ed](Ctx& ctx) { return Edit(*ed, ctx); },
      .remove = [ed](Ctx& ctx) { return Delete(*ed, ctx); },
      .preview = [ed](Ctx& ctx) { return Preview(*ed, ctx); },
      .revisions = [ed](Ctx& ctx) { return Revisions(*ed, ctx); },
      .revision = [ed](Ctx& ctx) { return Revision(*ed, ctx); },
      .upload = [ed](Ctx& ctx) { return UploadImage(*ed, ctx); },
      .media = [ed](Ctx& ctx) { return MediaList(*ed, ctx); },
  };
}

}  // namespace quillmere::handler::admin
