#pragma once

// How long a text is to read: its words, and the minutes they take, said
// in Russian ("5 минут чтения").

#include <string>
#include <string_view>

namespace quillmere::helpers {

// Reading speed the minutes are counted at.
inline constexpr int kWordsPerMinute = 200;

// The words of `text`: runs of letters and digits (any script). With
// `html`, markup between "<" and ">" is no text.
int WordCount(std::string_view text, bool html = false);

// The minutes `words` take to read, at least 1.
int ReadingMinutes(int words);

// "N минут чтения" with the Russian plural of N (1 минута, 2 минуты,
// 5 минут, 21 минута).
std::string ReadingTime(int minutes);

}  // namespace quillmere::helpers
