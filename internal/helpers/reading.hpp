#pragma once

// How long an article takes to read: its words counted as the editor's
// form script counts them (web/js/editor.js), and the time in Russian.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::helpers {

// The words a reader is taken to read in a minute.
inline constexpr std::size_t kWordsPerMinute = 180;

// The words of a plain text: runs of letters and digits (Unicode's L and N
// categories); everything else separates them. Invalid UTF-8 separates too.
std::size_t CountWords(std::string_view text);

// The words of an HTML text as a reader sees it: tags and comments give no
// words and separate them, and so does a character reference ("&nbsp;").
std::size_t CountHTMLWords(std::string_view html);

// Whole minutes for `words`, rounded up, at least one.
long long ReadingMinutes(std::size_t words);

// "N минут чтения" with the noun in the Russian plural form of N (ICU's
// rules): "1 минута чтения", "2 минуты чтения", "5 минут чтения".
std::string ReadingTime(long long minutes);

}  // namespace quillmere::helpers
