// Stored dates read strictly and printed as readers and forms show them
// ("5 марта 2021", "2021-03-05").

#include "internal/helpers/datetime.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

namespace quillmere::helpers {

namespace {

using namespace std::chrono;

// The keys are compared as text, so callers must pass both digits: "03" finds a month, "3" does
// not.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMonths = {{
    {"01", "января"},
    {"02", "февраля"},
    {"03", "марта"},
    {"04", "апреля"},
    {"05", "мая"},
    {"06", "июня"},
    {"07", "июля"},
    {"08", "августа"},
    {"09", "сентября"},
    {"10", "октября"},
    {"11", "ноября"},
    {"12", "декабря"},
}};

// A plain range test, which does not depend on the locale and accepts bytes of any sign.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // `pos` never passes the end of the text, so the subtraction cannot wrap around.
  if (s.size() - pos < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // `pos` and `out` change only once all n digits have been read; a failed call leaves both alone.
  pos += n;
  out = v;
  return true;
}

// Steps over one expected character; on a mismatch or at the end of the text `pos` stays put.
bool Char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Puts a backslash before quotes and backslashes, so the end of the rejected text stays clear
// inside an error message.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Walks `pos` through the text from left to right, one piece per step. The first piece that does
// not fit ends the call, so later steps can rely on the earlier ones.
platform::Result<Time> ParseDateTime(std::string_view s) {
  auto fail = [&](std::string_view what) {
    return platform::Fail(platform::Error(fmt::format("parsing time {}: {}", Quoted(s), what)));
  };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (s.empty()) return fail("empty text");
  if (!Digits(s, pos, 4, year)) return fail("expected a four-digit year");
  if (!Char(s, pos, '-')) return fail("expected \"-\" after the year");
  if (!Digits(s, pos, 2, month)) return fail("expected a two-digit month");
  if (month < 1 || month > 12) return fail("month out of range");
  if (!Char(s, pos, '-')) return fail("expected \"-\" after the month");
  if (!Digits(s, pos, 2, day)) return fail("expected a two-digit day");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // `ok` knows the length of each month and the leap years: 2020-02-29 passes and 2021-02-29
  // fails. The month was checked above, so a failure here is about the day.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (!Char(s, pos, ' ')) return fail("expected a space after the date");
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos >= s.size() || !IsDigit(s[pos])) return fail("expected an hour");
  hour = s[pos++] - '0';
  // The second digit is optional: "9:05:00" gives 9, and "14:30:00" gives 1 * 10 + 4. A third
  // digit fails at the colon check.
  if (pos < s.size() && IsDigit(s[pos])) hour = hour * 10 + (s[pos++] - '0');
  if (hour > 23) return fail("hour out of range");
  if (!Char(s, pos, ':')) return fail("expected \":\" after the hour");
  if (!Digits(s, pos, 2, minute)) return fail("expected two-digit minutes");
  if (minute > 59) return fail("minute out of range");
  if (!Char(s, pos, ':')) return fail("expected \":\" after the minutes");
  if (!Digits(s, pos, 2, second)) return fail("expected two-digit seconds");
  if (second > 59) return fail("second out of range");
  // The fraction is checked but dropped, not rounded: "12:00:00.9" reads as 12:00:00.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return fail("expected digits after the decimal mark");
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos != s.size()) {
    return fail(fmt::format("extra text after the seconds: {}", Quoted(s.substr(pos))));
  }
  // `sys_days` is midnight UTC of the date, and the time of day is added to it; no time zone is
  // applied.
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

std::string FormatDateStr(Time date) {
  // `floor` rounds towards the earlier day, which matters before 1970: one second before the epoch
  // belongs to 31 December 1969, while truncation would give 1 January 1970.
  year_month_day ymd{floor<days>(date)};
  // Padded to two digits because getMonthStr looks months up by such keys.
  std::string month = fmt::format("{:02}", static_cast<unsigned>(ymd.month()));
  return fmt::format("{} {} {:04}", static_cast<unsigned>(ymd.day()), getMonthStr(month),
                     static_cast<int>(ymd.year()));
}

std::string FormatDateForm(Time date) {
  year_month_day ymd{floor<days>(date)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The returned view points into the constant table, so it stays valid for the whole run.
std::string_view getMonthStr(std::string_view month) {
  for (const auto& [key, name] : kMonths) {
    if (key == month) return name;
  }
  return {};
}

std::string LocalNow(long offset_seconds) {
  // The offset is added before the split into fields, so the carry into the next day, month or
  // year comes out right.
  std::time_t t = std::time(nullptr) + offset_seconds;
  std::tm lt{};
  // Fills the caller's own struct, unlike `localtime`, whose shared result another thread could
  // overwrite.
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

}  // namespace quillmere::helpers
