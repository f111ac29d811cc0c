// The reader's search box read into words, phrases and exclusions, and the
// Xapian query they make.

#include "internal/services/search/query.hpp"

#include "internal/services/search/terms.hpp"
#include "platform/core/text.hpp"

namespace quillmere::search {
namespace {

using platform::text::DecodeUtf8;
using platform::text::IsUnicodeSpace;

// The sign “ is in both sets, since it opens “...” and closes „...“; the straight quote is too.
// Where ParseQuery stands in the text decides which role a sign has.
bool Opening(char32_t c) { return c == U'"' || c == U'«' || c == U'“' || c == U'„'; }
bool Closing(char32_t c) { return c == U'"' || c == U'»' || c == U'”' || c == U'“'; }

// Needs at least one term, which ParseQuery ensures by dropping parts without any. The window
// equals the number of terms, so a phrase of two matches only where both stand side by side and in
// order.
Xapian::Query PartQuery(const QueryPart& part) {
  if (part.terms.size() == 1) return Xapian::Query(part.terms.front());
  return Xapian::Query(Xapian::Query::OP_PHRASE, part.terms.begin(), part.terms.end(),
                       static_cast<Xapian::termcount>(part.terms.size()));
}

}  // namespace

std::string_view ProblemText(QueryProblem problem) {
  switch (problem) {
    case QueryProblem::kEmpty:
      return "Введите слова, которые нужно найти.";
    case QueryProblem::kTooLong:
      // The number is written out here, so it has to change together with kMaxQueryChars.
      return "Запрос слишком длинный: не больше 200 символов.";
    case QueryProblem::kBadEncoding:
      return "Запрос не удалось прочитать: он не в кодировке UTF-8.";
    case QueryProblem::kUnbalancedQuote:
      return "В запросе не закрыта кавычка: фразу нужно заключить в кавычки с обеих сторон.";
    case QueryProblem::kNoWords:
      return "В запросе нет ни одного слова.";
    case QueryProblem::kOnlyExcluded:
      return "Все слова запроса исключены минусом: добавьте хотя бы одно слово без минуса.";
  }
  // Reached only by a value that is no enumerator. With no default above, a compiler that checks
  // enum switches can point out a new problem without its text.
  return {};
}

int ProblemStatus(QueryProblem problem) {
  return problem == QueryProblem::kEmpty || problem == QueryProblem::kBadEncoding ? 400 : 422;
}

std::expected<ReaderQuery, QueryProblem> ParseQuery(std::string_view box) {
  if (!platform::text::IsValidUtf8(box)) return std::unexpected(QueryProblem::kBadEncoding);
  box = platform::text::TrimSpace(box);
  if (box.empty()) return std::unexpected(QueryProblem::kEmpty);
  // Counted in code points and after the trim: 200 Cyrillic letters pass although they take 400
  // bytes, and outer blanks cost nothing.
  if (platform::text::CodePointCount(box) > kMaxQueryChars) {
    return std::unexpected(QueryProblem::kTooLong);
  }
  ReaderQuery q;
  bool positive = false;
  bool excluded_any = false;
  std::size_t i = 0;
  // `k` must be the first byte of a character inside the box. The loop keeps to that by moving on
  // by decoded sizes, over text already checked as UTF-8.
  auto at = [&](std::size_t k) { return DecodeUtf8(box, k); };
  while (i < box.size()) {
    if (IsUnicodeSpace(at(i).cp)) {
      i += at(i).size;
      continue;
    }
    QueryPart part;
    // A minus before a blank or at the box's end excludes nothing: in "кэш - база" it is read as a
    // word below, gives no terms and is dropped.
    if (box[i] == '-' && i + 1 < box.size() && !IsUnicodeSpace(at(i + 1).cp)) {
      part.excluded = true;
      ++i;
    }
    std::string_view text;
    if (Opening(at(i).cp)) {
      std::size_t start = i + at(i).size;
      std::size_t end = start;
      while (end < box.size() && !Closing(at(end).cp)) end += at(end).size;
      // No closing sign up to the end refuses the whole box, even when earlier parts were good.
      if (end >= box.size()) return std::unexpected(QueryProblem::kUnbalancedQuote);
      text = box.substr(start, end - start);
      i = end + at(end).size;
    } else {
      // An opening quote ends a word without a blank, so go"кэш запросов" gives the word and then
      // the phrase on the next round.
      std::size_t start = i;
      while (i < box.size() && !IsUnicodeSpace(at(i).cp) && !Opening(at(i).cp)) i += at(i).size;
      text = box.substr(start, i - start);
    }
    part.terms = TermsOf(text);
    // Signs alone and empty phrases leave no part and set neither flag, so "-!!!" ends as kNoWords
    // and not as kOnlyExcluded.
    if (part.terms.empty()) continue;
    (part.excluded ? excluded_any : positive) = true;
    q.parts.push_back(std::move(part));
  }
  // Keeps the promise that a ReaderQuery has a part not excluded, which ToXapian relies on for its
  // AND.
  if (!positive) {
    return std::unexpected(excluded_any ? QueryProblem::kOnlyExcluded : QueryProblem::kNoWords);
  }
  return q;
}

Xapian::Query ToXapian(const ReaderQuery& q) {
  std::vector<Xapian::Query> wanted, unwanted;
  for (const QueryPart& part : q.parts)
    (part.excluded ? unwanted : wanted).push_back(PartQuery(part));
  Xapian::Query query(Xapian::Query::OP_AND, wanted.begin(), wanted.end());
  if (!unwanted.empty()) {
    // The excluded parts are joined by OR, so a document matching just one of them is left out.
    query = Xapian::Query(Xapian::Query::OP_AND_NOT, query,
                          Xapian::Query(Xapian::Query::OP_OR, unwanted.begin(), unwanted.end()));
  }
  // The words of the phrases once more, weighing nothing and matching
  // nothing of their own: the snippets mark the terms of the query, and a
  // phrase is no term.
  std::vector<Xapian::Query> words;
  for (const QueryPart& part : q.parts) {
    // A part of one term is already a term of the query, and the words of an excluded phrase must
    // not be marked in snippets.
    if (part.excluded || part.terms.size() < 2) continue;
    for (const std::string& t : part.terms) words.emplace_back(t);
  }
  if (!words.empty()) {
    query = Xapian::Query(
        Xapian::Query::OP_AND_MAYBE, query,
        Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                      Xapian::Query(Xapian::Query::OP_OR, words.begin(), words.end()), 0.0));
  }
  return query;
}

}  // namespace quillmere::search
