// The error handler: the Russian error pages and the alert mail for an
// internal error.

#include "internal/services/errorpage/errorpage.hpp"

#include <memory>
#include <string>
#include <utility>

#include "internal/services/alertmail/alert_mail.hpp"
#include "internal/services/alertmail/alerts.hpp"
#include "internal/services/limits/limits.hpp"
#include "internal/site/site.hpp"
#include "platform/core/log.hpp"
#include "platform/view/value.hpp"

namespace quillmere::errorpage {
namespace {

using platform::view::Map;
using platform::view::Value;

boost::asio::awaitable<platform::Error> HandleError(alertmail::alertMail& alerts,
                                                    platform::http::Ctx& ctx, platform::Error err) {
  // Status errors keep their own code; every other error is an internal one.
  const std::string& text = err.Text();
  const int code = err.IsStatus() ? err.StatusCode() : 500;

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
  return [alerts](platform::http::Ctx& ctx, platform::Error err) {
    return HandleError(*alerts, ctx, std::move(err));
  };
}

}  // namespace quillmere::errorpage
