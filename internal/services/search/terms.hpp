#pragma once

// The one word-to-term rule of the index, shared by the articles' texts, the
// readers' queries and the snippets, so a word is found in whatever form it
// was written.

#include <xapian.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::search {

// The stemmer of every term: "ё" is taken as "е" first, then a word with a
// Cyrillic letter goes through Snowball's Russian stemmer and any other word
// through its English one (so "queries" and "query" meet, and "C++" stays
// itself). Xapian lower-cases a word before it asks the stemmer.
Xapian::Stem Stemmer();

// The same stemmer remembering the stems it made (up to a bound, then it
// starts afresh): the words of the snippets recur from query to query. One
// per thread: it is not safe to share.
Xapian::Stem CachingStemmer();

// A term generator that writes the index's terms: every word stemmed, with a
// "Z" in front, with its positions (phrases match any form of their words).
Xapian::TermGenerator Generator();

// The terms of `text` in the order of its words, as the generator writes
// them: what a word or a phrase of a query must match.
std::vector<std::string> TermsOf(std::string_view text);

}  // namespace quillmere::search
