// Conditional requests: validators sent with an answer, and the 304 for a
// client whose copy is current; with the HTTP dates and entity-tag lists
// they are made of.

#include "platform/http/conditional.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/http/detail/conditional.hpp"

namespace platform::http {

namespace detail {

// Turns times into HTTP dates and back, matches entity tags against a request's list, and uses
// both to decide whether an answer becomes a 304. The parsing helpers take a view by reference and
// cut off what they matched, so a date form is one && chain that stops at the first mismatch. A
// failed chain can leave the view and the tm half used, which is why each form starts again from
// the whole text. The public functions at the end build on the detail ones, which the tests and
// the connection code also call directly.
void FormatHttpDate(std::time_t t, char out[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Needs v in 0..99; anything else would give characters that are not digits.
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // Names are three letters wide, so Thursday (tm_wday 4) starts at offset 12.
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  // The clamp keeps both halves of the year within two digits, so the text stays 29 bytes long:
  // 1994 is written as 19 and 94.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  // These four bytes fill out[25] to out[28]. No terminating NUL is written, so callers must pass
  // the length along.
  std::memcpy(out + 25, " GMT", 4);
}

std::string FormatHttpDate(std::time_t t) {
  char buf[29];
  FormatHttpDate(t, buf);
  return std::string(buf, sizeof buf);
}

namespace {

// Reads exactly `width` digits.
bool Digits(std::string_view& s, int width, int& value) {
  if (s.size() < static_cast<std::size_t>(width)) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    // On failure `s` is unchanged, but `value` may already hold the digits before the bad one.
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Gives the month counted from 0, as tm_mon wants it: "Nov" is 10.
bool Month(std::string_view& s, int& month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (s.starts_with(kMonths[i])) {
      month = i;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

bool Clock(std::string_view& s, std::tm& tm) {
  return Digits(s, 2, tm.tm_hour) && Literal(s, ":") && Digits(s, 2, tm.tm_min) &&
         Literal(s, ":") && Digits(s, 2, tm.tm_sec);
}

// The name is skipped without being compared to the date. With short names "Sunday, " loses only
// "Sun", so the ", " expected next fails and the long form gets its turn.
bool SkipDayName(std::string_view& s, bool long_name) {
  static constexpr std::string_view kShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (Literal(s, long_name ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

// timegm would carry an hour of 25 into the next day instead of refusing it, so ranges are checked
// first. Second 60 is let through for leap seconds. The fields are read as UTC, whatever the local
// time zone.
std::optional<std::time_t> Finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return timegm(&tm);
}

}  // namespace

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    std::string_view s = text;
    if (SkipDayName(s, false) && Literal(s, ", ") && Digits(s, 2, tm.tm_mday) && Literal(s, " ") &&
        Month(s, tm.tm_mon) && Literal(s, " ") && Digits(s, 4, year) && Literal(s, " ") &&
        Clock(s, tm) && Literal(s, " GMT") && s.empty()) {
      tm.tm_year = year - 1900;
      return Finish(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    std::string_view s = text;
    tm = {};
    if (SkipDayName(s, true) && Literal(s, ", ") && Digits(s, 2, tm.tm_mday) && Literal(s, "-") &&
        Month(s, tm.tm_mon) && Literal(s, "-") && Digits(s, 2, year) && Literal(s, " ") &&
        Clock(s, tm) && Literal(s, " GMT") && s.empty()) {
      // Two-digit years from 70 up belong to the 1900s, the others to the 2000s: 94 gives 1994, 69
      // gives 2069.
      tm.tm_year = (year < 70 ? year + 2000 : year + 1900) - 1900;
      return Finish(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    std::string_view s = text;
    tm = {};
    if (SkipDayName(s, false) && Literal(s, " ") && Month(s, tm.tm_mon) && Literal(s, " ")) {
      // A second blank means a day padded to two columns ("Nov  6"), so one digit follows;
      // otherwise two must ("Nov 16").
      if (Literal(s, " ")) {
        if (!Digits(s, 1, tm.tm_mday)) return std::nullopt;
      } else if (!Digits(s, 2, tm.tm_mday)) {
        return std::nullopt;
      }
      if (Literal(s, " ") && Clock(s, tm) && Literal(s, " ") && Digits(s, 4, year) && s.empty()) {
        tm.tm_year = year - 1900;
        return Finish(tm);
      }
    }
  }
  return std::nullopt;
}

namespace {

// The opaque tag of an entity tag: the quoted text with its quotes, without
// a W/ in front.
std::string_view OpaqueTag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

}  // namespace

bool EtagListMatches(std::string_view list, std::string_view etag) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!list.empty() && ows(list.front())) list.remove_prefix(1);
  while (!list.empty() && ows(list.back())) list.remove_suffix(1);
  if (list == "*") return true;
  const std::string_view mine = OpaqueTag(etag);
  // Without a quoted tag of its own, an answer can match only "*", tested above.
  if (mine.size() < 2) return false;
  while (!list.empty()) {
    // Empty list elements (",,") and the blanks around them do not count.
    if (list.front() == ',' || ows(list.front())) {
      list.remove_prefix(1);
      continue;
    }
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    // The search starts past the opening quote and ends at the next one, so a comma inside a tag
    // does not split it.
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == mine) return true;
    list.remove_prefix(close + 1);
  }
  return false;
}

}  // namespace detail

std::string HttpDate(std::time_t t) { return detail::FormatHttpDate(t); }

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  return detail::ParseHttpDate(text);
}

bool AnswerIfNotModified(Ctx& ctx, const Validators& v) {
  // Set before the method is looked at, so answers to other methods carry the validators too.
  if (!v.etag.empty()) ctx.SetHeader("ETag", v.etag);
  if (!v.last_modified.empty()) ctx.SetHeader("Last-Modified", v.last_modified);
  const std::string_view method = ctx.Method();
  if (method != "GET" && method != "HEAD") return false;
  bool current = false;
  if (std::string_view tags = ctx.Header("If-None-Match"); !tags.empty()) {
    // With If-None-Match, If-Modified-Since is not looked at.
    current = detail::EtagListMatches(tags, v.etag);
  } else if (std::string_view since = ctx.Header("If-Modified-Since");
             !since.empty() && !v.last_modified.empty()) {
    std::optional<std::time_t> t = detail::ParseHttpDate(since);
    // An unreadable date leaves `t` empty and the full answer goes out. An equal time counts as
    // current, because a client sends back the Last-Modified it was given; `modified` must
    // therefore be the time that text names.
    current = t && *t >= v.modified;
  }
  if (current) {
    ctx.Status(304);
    ctx.SetBody(std::string());
  }
  return current;
}

}  // namespace platform::http
