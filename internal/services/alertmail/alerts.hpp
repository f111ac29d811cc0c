#pragma once

// Which alert mails go out: one per code and text a window, repeats
// counted and summed up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::alertmail {

// Alerts with the same code and text within this long collapse into the
// first one and a count.
inline constexpr std::chrono::seconds kAlertWindow{60};

// The most windows open at once. An alert whose code and text has no open
// window while this many are open is not mailed at all; such alerts are only
// counted (see alertWindows::TakeRefused).
inline constexpr std::size_t kMaxAlertWindows = 256;

// Which alert mails go out. The first alert of a code and text is sent and
// opens a window; repeats within the window are counted, not sent; a window
// that ends with repeats owes one summary mail. Not safe for concurrent use:
// its owner locks.
class alertWindows {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  enum class Verdict {
    kSend,     // the first of its window: mail it now
    kRepeat,   // counted in its open window
    kRefused,  // no window free for it: counted only
  };

  // A window that ended with repeats.
  struct Summary {
    int code = 0;
    std::string text;
    std::uint64_t repeats = 0;
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  alertWindows(Clock::duration window, std::size_t max_windows, Now now = Clock::now);

  Verdict Admit(int code, const std::string& text);

  // Closes every window that has ended by now and returns those that had
  // repeats, oldest first (with any that Admit closed since the last call).
  std::vector<Summary> Expire();

  // When the oldest open window ends; none when no window is open.
  std::optional<Clock::time_point> NextEnd() const;

  // The alerts refused since the last call.
  std::uint64_t TakeRefused();

  std::size_t OpenWindows() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point end;
    std::uint64_t repeats = 0;
  };
  using Key = std::pair<int, std::string>;

  Clock::duration window_;
  std::size_t max_windows_;
  Now now_;
  std::map<Key, Window> windows_;
  // Every window lasts as long, so they end in the order they opened.
  std::deque<std::map<Key, Window>::iterator> order_;
  std::uint64_t refused_ = 0;
  std::vector<Summary> ended_;  // closed, not yet handed out by Expire
};

// The text of a summary mail: the alert's own two lines and the count.
std::string SummaryText(const alertWindows::Summary& s, std::chrono::milliseconds window);

}  // namespace quillmere::alertmail
