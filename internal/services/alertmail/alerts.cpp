// Which alert mails go out: the windows that collapse repeats, and their
// summaries.

#include "internal/services/alertmail/alerts.hpp"

namespace quillmere::alertmail {

// Sorts alerts into sent, repeated or refused. A map finds the open window of a code and text,
// while a deque of iterators into it keeps opening order, so closing stops at the first window
// still running. Admit closes ended windows first, and their summaries wait in ended_ for the
// owner's next Expire.
alertWindows::alertWindows(Clock::duration window, std::size_t max_windows, Now now)
    : window_(window), max_windows_(max_windows), now_(std::move(now)) {}

alertWindows::Verdict alertWindows::Admit(int code, const std::string& text) {
  // An ended window no longer collapses anything; its summary waits for
  // the next Expire.
  std::vector<Summary> ended = Expire();
  // Expire has just emptied ended_, so its whole result goes back, or those summaries would be
  // lost.
  ended_.insert(ended_.begin(), ended.begin(), ended.end());
  Key key{code, text};
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    return Verdict::kRepeat;
  }
  // Tested after the lookup, so repeats of open windows are still counted when the map is full.
  if (windows_.size() >= max_windows_) {
    ++refused_;
    return Verdict::kRefused;
  }
  auto [it, inserted] = windows_.emplace(std::move(key), Window{now_() + window_, 0});
  order_.push_back(it);
  return Verdict::kSend;
}

std::vector<alertWindows::Summary> alertWindows::Expire() {
  std::vector<Summary> ended = std::exchange(ended_, {});
  Clock::time_point now = now_();
  while (!order_.empty() && order_.front()->second.end <= now) {
    auto it = order_.front();
    order_.pop_front();
    if (it->second.repeats > 0) {
      ended.push_back(Summary{it->first.first, it->first.second, it->second.repeats});
    }
    // Erased last, since the summary reads through this iterator.
    windows_.erase(it);
  }
  return ended;
}

std::optional<alertWindows::Clock::time_point> alertWindows::NextEnd() const {
  if (order_.empty()) return std::nullopt;
  return order_.front()->second.end;
}

std::uint64_t alertWindows::TakeRefused() { return std::exchange(refused_, 0); }

std::string SummaryText(const alertWindows::Summary& s, std::chrono::milliseconds window) {
  // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2.
  auto seconds = (window.count() + 999) / 1000;
  return "Код: " + std::to_string(s.code) + "\r\nТекст: " + s.text + "\r\nПовторов за " +
         std::to_string(seconds) + " с: " + std::to_string(s.repeats);
}

}  // namespace quillmere::alertmail
