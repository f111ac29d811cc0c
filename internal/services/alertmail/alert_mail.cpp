// The alert mail of the error handler: first alerts sent at once, repeats
// summed up by a background task.

#include "internal/services/alertmail/alert_mail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "internal/services/alertmail/alerts.hpp"
#include "internal/site/site.hpp"
#include "platform/core/log.hpp"

namespace quillmere::alertmail {

namespace asio = boost::asio;

namespace {

std::string Subject() {
  std::string subject = "Ошибка на сайте ";
  subject += site::kSiteDomain;
  return subject;
}

// Takes body by value, so a detached send may outlive the string it was built from. A returned
// error ends here as a log line; callers don't learn of it.
asio::awaitable<void> SendLogged(const interfaces::IApp& app, std::string body) {
  platform::Error sent = co_await app.GetMailerService().Send(app.GetEnvService().GetAdminEmail(),
                                                              Subject(), std::move(body));
  if (sent) platform::Log(sent.Text());
}

}  // namespace

struct alertMail::Impl {
  // Members are built in declaration order: io must stay declared before timer and work, which are
  // made from it.
  Impl(const interfaces::IApp& a, std::chrono::milliseconds w, std::size_t max_windows)
      : app(a), window(w), windows(w, max_windows), timer(io), work(io.get_executor()) {}

  const interfaces::IApp& app;
  const std::chrono::milliseconds window;

  std::mutex mu;
  alertWindows windows;  // under mu

  // The background task's own event loop: it sleeps until the oldest window
  // ends, then mails the summaries that are due.
  asio::io_context io{1};
  asio::steady_timer timer;  // used on the background thread only
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  asio::awaitable<void> Summaries() {
    for (;;) {
      std::vector<alertWindows::Summary> due;
      std::uint64_t refused = 0;
      std::optional<alertWindows::Clock::time_point> next;
      {
        // Expire must come before NextEnd: an ended window still listed would put next in the
        // past, and the wait would return at once.
        std::lock_guard lock(mu);
        due = windows.Expire();
        refused = windows.TakeRefused();
        next = windows.NextEnd();
      }
      for (const auto& s : due) {
        asio::co_spawn(io, SendLogged(app, SummaryText(s, window)), asio::detached);
      }
      if (refused > 0) {
        platform::Log("alert mail: " + std::to_string(refused) +
                      " alerts not sent: too many different alerts at once");
      }
      timer.expires_at(next.value_or(alertWindows::Clock::time_point::max()));
      // as_tuple turns the cancel from Alert into a returned error code; thrown, it would end this
      // loop. A cancel posted after the lock above was released runs once this wait has begun, so
      // no wake is lost.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

alertMail::alertMail(const interfaces::IApp& app, std::chrono::milliseconds window,
                     std::size_t max_windows)
    : impl_(std::make_shared<Impl>(app, window, max_windows)) {
  Impl* impl = impl_.get();
  asio::co_spawn(impl->io, impl->Summaries(), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

alertMail::~alertMail() {
  // Summaries not yet mailed are dropped. The join must precede the release of Impl, which the
  // thread uses through a plain pointer.
  impl_->io.stop();
  impl_->thread.join();
}

asio::awaitable<void> alertMail::Alert(int code, std::string text) {
  alertWindows::Verdict verdict;
  bool first_open = false;
  {
    std::lock_guard lock(impl_->mu);
    // Read before Admit, which may open a window itself. The lock ends before the co_await below,
    // as the coroutine could resume on another thread.
    bool none_open = impl_->windows.OpenWindows() == 0;
    verdict = impl_->windows.Admit(code, text);
    first_open = none_open && verdict == alertWindows::Verdict::kSend;
  }
  // The background task sleeps without end while no window is open: wake it
  // so it sleeps until this window ends.
  if (first_open) {
    asio::post(impl_->io, [impl = impl_.get()] { impl->timer.cancel(); });
  }
  if (verdict != alertWindows::Verdict::kSend) co_return;
  co_await SendLogged(impl_->app, "Код: " + std::to_string(code) + "\r\nТекст: " + text);
}

}  // namespace quillmere::alertmail
