// The read-only article pages of the administration (ARTICLE_EDITOR off).

#include "internal/services/handler/admin/article.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/dto/dto.hpp"
#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/mapper/mapper.hpp"
#include "internal/models/models.hpp"
#include "internal/services/handler/admin/path_id.hpp"
#include "internal/services/handler/pages.hpp"
#include "platform/form/form.hpp"
#include "platform/validator/validator.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::Error;
using platform::http::Ctx;
using platform::view::Map;
using platform::view::Value;

// Each page is a coroutine that reads the repositories, converts the models for the view, fills a
// map and renders it in this layout. A failed read or conversion is returned as the handler's
// error before anything is rendered. The factories at the end wrap these coroutines as handlers,
// and no state is kept from one request to the next.
constexpr std::string_view kLayout = "admin/_layout";

boost::asio::awaitable<Error> ArticleList(const interfaces::IApp& app, Ctx& ctx) {
  auto previews = co_await app.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return previews.error();
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
  if (!articles) co_return articles.error();
  Map map;
  map["articles"] = dto::ToValue(*articles);
  map["section"] = "article";
  co_return ctx.Render("admin/article", Value(std::move(map)), kLayout);
}

// The article form is only checked: the article store has no write, so
// nothing is stored and the page cache is left alone, valid or not.
boost::asio::awaitable<Error> EditArticle(const interfaces::IApp& app, Ctx& ctx) {
  platform::validator::Validator v;
  helpers::ErrorMap errors;
  auto trans = helpers::GetDefaultTranslator(v);
  if (!trans) co_return trans.error();

  auto id = PathID(ctx);
  if (!id) co_return id.error();

  auto article = co_await app.GetArticleRepository().GetByID(ctx.Context(), *id);
  // Only this lookup goes through NotFoundIfNoRows, since an id that names no article is the
  // visitor's mistake; the tag reads return their errors unchanged.
  if (!article) co_return NotFoundIfNoRows(article.error());
  auto own_tags = co_await app.GetTagRepository().GetByArticleID(ctx.Context(), *id);
  if (!own_tags) co_return own_tags.error();
  auto made = mapper::ConvertArticleModelToForm(*article, *own_tags);
  if (!made) co_return made.error();
  std::shared_ptr<models::ArticleForm> form = std::move(*made);

  auto all = co_await app.GetTagRepository().GetAll(ctx.Context());
  if (!all) co_return all.error();
  dto::TagList tags = mapper::ConvertTagModelsToDTO(std::move(*all));

  if (ctx.Method() == "POST") {
    // The body is bound onto the form already filled from the store, so the page below shows the
    // posted values. A body that cannot be bound ends the request with that error, not with a
    // message in the form.
    if (Error err = platform::form::Bind(ctx.Header("Content-Type"), ctx.Body(), *form)) {
      co_return err;
    }
    // Broken rules are not a request error: they go into `errors` and the same page is rendered. A
    // valid POST renders it too, with `errors` empty and no redirect.
    if (auto failed = v.Struct(*form)) errors = helpers::FormatValidateErrors(failed, *trans);
  }

  Map map;
  map["form"] = dto::ToValue(std::shared_ptr<const models::ArticleForm>(form));
  map["errors"] = dto::ToValue(errors);
  map["tags"] = dto::ToValue(tags);
  map["section"] = "article";
  map["title"] = "Редактирование статьи";
  co_return ctx.Render("admin/article_edit", Value(std::move(map)), kLayout);
}

// An empty Error means success, and the response is left untouched.
boost::asio::awaitable<Error> Nothing(Ctx&) { co_return Error(); }

}  // namespace

// Each factory keeps the app and nothing else; the lambdas only forward to
// coroutine functions, so no coroutine frame refers to a lambda object.
platform::http::Handler ArticleHandler(const interfaces::IApp& app) {
  // The coroutine holds `app` and `ctx` by reference, so the app must outlive the handler and the
  // context must live until the coroutine finishes.
  return [&app](Ctx& ctx) { return ArticleList(app, ctx); };
}

platform::http::Handler EditArticleHandler(const interfaces::IApp& app) {
  return [&app](Ctx& ctx) { return EditArticle(app, ctx); };
}

platform::http::Handler EmptyHandler(const interfaces::IApp&) { return Nothing; }

}  // namespace quillmere::handler::admin
