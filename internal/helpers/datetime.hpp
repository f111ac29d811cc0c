#pragma once

// Stored dates: read from the database's text and printed for readers and
// for forms.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace quillmere::helpers {

// A moment as the blog stores it: seconds since the epoch, in UTC.
using Time = std::chrono::sys_seconds;

// Reads a stored date-time text strictly: "YYYY-MM-DD", one or more spaces,
// "H:MM:SS" or "HH:MM:SS", an optional fraction ("." or "," and digits) and
// nothing after. The day must exist in that month of that year. The text is
// read as UTC. The error names the rejected text and what was wrong with it.
platform::Result<Time> ParseDateTime(std::string_view date_time);

// The reader date: day without a leading zero, the genitive month name and
// the four-digit year ("5 марта 2021").
std::string FormatDateStr(Time date);

// The form date: "2021-03-05".
std::string FormatDateForm(Time date);

// The local time now as the store writes publication times,
// "2026-03-05 14:30:00"; `offset_seconds` later (or earlier, negative).
std::string LocalNow(long offset_seconds = 0);

// The genitive name of a month given as two digits ("03" -> "марта"); the
// empty text for anything else.
std::string_view getMonthStr(std::string_view month);

}  // namespace quillmere::helpers
