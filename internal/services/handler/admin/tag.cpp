// The tag pages of the administration: list, add and edit, each write
// followed by the cache flush.

#include "internal/services/handler/admin/tag.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/dto/dto.hpp"
#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/mapper/mapper.hpp"
#include "internal/models/models.hpp"
#include "internal/services/handler/admin/form_outcome.hpp"
#include "internal/services/handler/admin/path_id.hpp"
#include "internal/services/handler/flush.hpp"
#include "platform/form/form.hpp"
#include "platform/sql/db.hpp"
#include "platform/validator/validator.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::Error;
using platform::http::Ctx;
using platform::view::Map;
using platform::view::Value;

constexpr std::string_view kLayout = "admin/_layout";
constexpr std::string_view kListPath = "/admin/tag";
constexpr std::string_view kURLField = "TagForm.URL";
constexpr std::string_view kURLTaken = "Тег с данным URL уже существует";

Map FormPage(const models::TagForm& form, const helpers::ErrorMap& errors, std::string_view title) {
  Map map;
  map["form"] = dto::ToValue(form);
  map["errors"] = dto::ToValue(errors);
  map["section"] = "tag";
  map["title"] = std::string(title);
  return map;
}

// Whether a tag other than `self` (none on the add page; the path's id on
// the edit page, so a tag keeping its own URL is no conflict) holds `url`. Only a found tag counts:
// a lookup that finds nothing or fails counts as none, and its error goes no further.
boost::asio::awaitable<bool> URLTaken(const interfaces::IApp& app, Ctx& ctx, std::string url,
                                      std::optional<std::int64_t> self) {
  auto found = co_await app.GetTagRepository().GetByURL(ctx.Context(), std::move(url));
  co_return found.has_value() && (!self || found->ID != *self);
}

// A POST to the add page (no `self`) or to the edit page of tag `self`: the
// body laid onto `form` and validated; when that leaves no message, the tag
// added or updated, the page cache emptied (after a write whose outcome is
// unknown too) and the browser sent back to the list. A parse or store failure is the
// request's failure; validation failures, a taken URL and a duplicate-key
// refusal are the form's messages.
boost::asio::awaitable<platform::Result<FormOutcome>> SaveTag(
    const interfaces::IApp& app, Ctx& ctx, models::TagForm& form,
    const platform::validator::Validator& v, const platform::validator::Translator& trans,
    std::optional<std::int64_t> self) {
  if (Error err = platform::form::Bind(ctx.Header("Content-Type"), ctx.Body(), form)) {
    co_return platform::Fail(err);
  }
  FormOutcome saved;
  helpers::ErrorMap& errors = saved.errors;
  if (auto failed = v.Struct(form)) errors = helpers::FormatValidateErrors(failed, trans);
  if (co_await URLTaken(app, ctx, form.URL, self)) errors[std::string(kURLField)] = kURLTaken;
  if (!errors.empty()) co_return saved;

  // The page cache is emptied after the write unless it provably changed
  // nothing (with CACHE_SYNC=db, every instance's); a stored tag sends the
  // browser back to the list (302, empty body).
  const interfaces::ITagRepository& tags = app.GetTagRepository();
  models::Tag tag = mapper::ConvertTagFormToModel(form);
  Error err;
  if (self) {
    err = co_await handler::WriteAndFlush(app, ctx, tags.Update(ctx.Context(), std::move(tag)));
  } else {
    err = co_await handler::WriteAndFlush(app, ctx, tags.Add(ctx.Context(), std::move(tag)));
  }
  if (!err) {
    ctx.Redirect(kListPath);
    saved.answered = true;
    co_return saved;
  }
  if (!IsDuplicateKey(err)) co_return platform::Fail(err);
  errors[std::string(kURLField)] = kURLTaken;
  co_return saved;
}

boost::asio::awaitable<Error> TagList(const interfaces::IApp& app, Ctx& ctx) {
  auto all = co_await app.GetTagRepository().GetAll(ctx.Context());
  if (!all) co_return all.error();
  Map map;
  map["tags"] = dto::ToValue(mapper::ConvertTagModelsToDTO(std::move(*all)));
  map["section"] = "tag";
  co_return ctx.Render("admin/tag", Value(std::move(map)), kLayout);
}

boost::asio::awaitable<Error> AddTag(const interfaces::IApp& app, Ctx& ctx) {
  models::TagForm form;
  platform::validator::Validator v;
  helpers::ErrorMap errors;
  auto trans = helpers::GetDefaultTranslator(v);
  if (!trans) co_return trans.error();

  if (ctx.Method() == "POST") {
    auto saved = co_await SaveTag(app, ctx, form, v, *trans, std::nullopt);
    if (!saved) co_return saved.error();
    if (saved->answered) co_return Error();
    errors = std::move(saved->errors);
  }
  co_return ctx.Render("admin/tag_edit", Value(FormPage(form, errors, "Добавление тега")), kLayout);
}

boost::asio::awaitable<Error> EditTag(const interfaces::IApp& app, Ctx& ctx) {
  platform::validator::Validator v;
  helpers::ErrorMap errors;
  auto trans = helpers::GetDefaultTranslator(v);
  if (!trans) co_return trans.error();

  auto id = PathID(ctx);
  if (!id) co_return id.error();
  // This page has no not-found answer: an unknown id fails with the store's
  // no-rows error like any other failure.
  auto stored = co_await app.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!stored) co_return stored.error();

  models::TagForm form;
  form.ID = *id;
  form.Tag = std::move(stored->Tag);
  form.URL = std::move(stored->URL);

  if (ctx.Method() == "POST") {
    auto saved = co_await SaveTag(app, ctx, form, v, *trans, *id);
    if (!saved) co_return saved.error();
    if (saved->answered) co_return Error();
    errors = std::move(saved->errors);
  }
  co_return ctx.Render("admin/tag_edit", Value(FormPage(form, errors, "Редактирование тега")),
                       kLayout);
}

boost::asio::awaitable<Error> DeleteTag(const interfaces::IApp& app, Ctx& ctx) {
  auto id = PathID(ctx);
  if (!id) co_return id.error();
  auto stored = co_await app.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!stored) co_return stored.error();
  auto used = co_await app.GetTagRepository().IsUsed(ctx.Context(), *id);
  if (!used) co_return used.error();

  if (ctx.Method() == "POST") {
    if (Error err = co_await handler::WriteAndFlush(
            app, ctx, app.GetTagRepository().Delete(ctx.Context(), *id)))
      co_return err;
    ctx.Redirect(kListPath);
    co_return Error();
  }
  Map map;
  map["tag"] = std::move(stored->Tag);
  map["used"] = *used;
  map["section"] = "tag";
  co_return ctx.Render("admin/tag_delete", Value(std::move(map)), kLayout);
}

}  // namespace

// Each factory keeps the app and nothing else; the lambdas only forward to
// coroutine functions, so no coroutine frame refers to a lambda object.
platform::http::Handler TagHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return TagList(app, ctx); };
}

platform::http::Handler AddTagHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return AddTag(app, ctx); };
}

platform::http::Handler EditTagHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return EditTag(app, ctx); };
}

platform::http::Handler DeleteTagHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return DeleteTag(app, ctx); };
}

}  // namespace quillmere::handler::admin
