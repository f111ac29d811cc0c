// The error handler: the Russian error pages and the alert mail for an
// internal error.

#include "internal/services/errorpage/errorpage.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/services/alertmail/alert_mail.hpp"
#include "internal/services/alertmail/alerts.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/limits/limits.hpp"
#include "internal/site/site.hpp"
#include "platform/core/log.hpp"
#include "platform/view/value.hpp"

namespace quillmere::errorpage {
namespace {

using platform::view::Map;
using platform::view::Value;

// True for a raw request target under /admin ("/admin", "/admin/...",
// "/admin?...").
bool UnderAdmin(std::string_view target) {
  if (!target.starts_with("/admin")) return false;
  return target.size() == 6 || target[6] == '/' || target[6] == '?';
}

// Where the too-large page leads back: the page the form was on when the
// Referer names one under /admin on this very host, else the article list.
std::string BackTo(const platform::http::Ctx& ctx) {
  std::string_view referer = ctx.Header("Referer");
  std::string_view host = ctx.Header("Host");
  for (std::string_view scheme : {"http://", "https://"}) {
    if (host.empty() || !referer.starts_with(scheme)) continue;
    std::string_view rest = referer.substr(scheme.size());
    if (!rest.starts_with(host)) continue;
    rest.remove_prefix(host.size());
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (UnderAdmin(rest)) return std::string(rest);
  }
  return "/admin";
}

// A body over the bound under /admin with the editor on: the author's own
// form was too big, so the answer is an administration page that says so
// and leads back, with no alert to the administrator.
platform::Error TooLargeForAdmin(platform::http::Ctx& ctx) {
  Map data;
  data["title"] = "Слишком большой запрос";
  data["section"] = "article";
  data["limit"] = std::to_string(editor::kMaxFormBody >> 20) + " МиБ";
  data["back"] = BackTo(ctx);
  ctx.Status(413);
  return ctx.Render("admin/too_large", Value(std::move(data)), "admin/_layout");
}

boost::asio::awaitable<platform::Error> HandleError(alertmail::alertMail& alerts, bool editor_on,
                                                    platform::http::Ctx& ctx, platform::Error err) {
  // Status errors keep their own code; every other error is an internal one.
  const std::string& text = err.Text();
  const int code = err.IsStatus() ? err.StatusCode() : 500;
  if (code == 413 && editor_on && UnderAdmin(ctx.OriginalUrl())) {
    if (platform::Error failed = TooLargeForAdmin(ctx); !failed) co_return failed;
  }

  Map data;
  if (code == 404) {
    data["pageTitle"] = "Страница не найдена";
    data["code"] = 404;
    data["text"] = "Запрашиваемая вами страница не найдена";
  } else {
    data["pageTitle"] = "Внутренняя ошибка";
    data["code"] = 500;
    data["text"] = "Внутренняя ошибка сервера, идем исправлять...";
    // Anyone can make requests fail: repeats of an alert within its window
    // are counted and summed up in one later mail instead of each sent.
    if (!text.empty()) co_await alerts.Alert(code, text);
  }
  data["headTitle"] = std::string(site::kSiteTitle);

  // The page goes out with the error's own status: a missing page is a 404,
  // never a success.
  ctx.Status(code);
  co_return ctx.Render("error", Value(std::move(data)), "_layout");
}

}  // namespace

platform::http::ErrorHandler initErrorHandler(const interfaces::IApp& app) {
  auto alerts = std::make_shared<alertmail::alertMail>(
      app, limits::Limit("ALERT_WINDOW", alertmail::kAlertWindow), alertmail::kMaxAlertWindows);
  const bool editor_on = editor::IsOn(app.GetEnvService());
  return [alerts, editor_on](platform::http::Ctx& ctx, platform::Error err) {
    return HandleError(*alerts, editor_on, ctx, std::move(err));
  };
}

}  // namespace quillmere::errorpage
