#include <string>
#include <utility>

#include "internal/services/config/config.hpp"
#include "platform/core/log.hpp"
#include "platform/view/value.hpp"

namespace quillmere::config {
namespace {

using platform::view::Map;
using platform::view::Value;

boost::asio::awaitable<platform::Error> HandleError(const interfaces::IApp& app,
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
    if (!text.empty()) {
      std::string subject = "Ошибка на сайте ";
      subject += kSiteDomain;
      std::string body = "Код: " + std::to_string(code) + "\r\nТекст: " + text;
      platform::Error sent = co_await app.GetMailerService().Send(
          app.GetEnvService().GetAdminEmail(), std::move(subject), std::move(body));
      if (sent) platform::Log(sent.Text());
    }
  }
  data["headTitle"] = std::string(kSiteTitle);

  // The page goes out with the error's own status: a missing page is a 404,
  // never a success.
  ctx.Status(code);
  co_return ctx.Render("error", Value(std::move(data)), "_layout");
}

}  // namespace

platform::http::ErrorHandler initErrorHandler(const interfaces::IApp& app) {
  return [&app](platform::http::Ctx& ctx, platform::Error err) {
    return HandleError(app, ctx, std::move(err));
  };
}

}  // namespace quillmere::config
