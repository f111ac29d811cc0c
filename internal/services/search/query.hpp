#pragma once

// The reader's search box: words, phrases in quotes and a minus before a
// word or phrase to leave it out; nothing else. The box is never handed to
// Xapian's own query parser, so none of its operators, prefixes or
// wildcards reaches a reader.

#include <xapian.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::search {

// The longest query answered, in characters.
inline constexpr std::size_t kMaxQueryChars = 200;

// Why a box's text is no query.
enum class QueryProblem {
  kEmpty,            // nothing but blanks
  kTooLong,          // over kMaxQueryChars characters
  kBadEncoding,      // not UTF-8
  kUnbalancedQuote,  // a phrase opened and never closed
  kNoWords,          // signs without a single word
  kOnlyExcluded,     // every word has a minus: nothing to look for
};

// What the reader is told, and the answer's status: 400 for an empty box or
// bytes that are no text, 422 for a text that is no query.
std::string_view ProblemText(QueryProblem problem);
int ProblemStatus(QueryProblem problem);

// One word or phrase of the box as the index's terms, in order. A word the
// generator splits ("SQL-запрос") is a phrase of its parts.
struct QueryPart {
  std::vector<std::string> terms;
  bool excluded = false;  // written with a minus before it
};

struct ReaderQuery {
  std::vector<QueryPart> parts;  // at least one not excluded
};

// Reads the box. Blanks around it do not count. A part begins after a blank;
// "-" at its start excludes it (a minus inside a word, as in "SQL-запрос",
// is part of the word). A phrase is written between straight quotes ("..."),
// guillemets («...») or curly quotes (“...”, „...“). Every other sign only
// separates words, as it does in the articles.
std::expected<ReaderQuery, QueryProblem> ParseQuery(std::string_view box);

// The Xapian query of `q`: every part that is not excluded must match (a
// phrase as a phrase), none of the excluded ones may.
Xapian::Query ToXapian(const ReaderQuery& q);

}  // namespace quillmere::search
