// The reader's box: the parts it gives and the texts it refuses.

#include "internal/services/search/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/text.hpp"

namespace quillmere::search {
namespace {

// A part as the tests write it: its terms joined by spaces, "-" in front
// when excluded.
std::vector<std::string> Parts(const ReaderQuery& q) {
  std::vector<std::string> out;
  for (const QueryPart& p : q.parts) {
    // The minus is written once for the whole part, so an excluded phrase reads "-Zбаз Zдан",
    // while two separate words would be two strings.
    std::string s = p.excluded ? "-" : "";
    for (std::size_t i = 0; i < p.terms.size(); ++i) s += (i ? " " : "") + p.terms[i];
    out.push_back(s);
  }
  return out;
}

// `name` becomes the last piece of the test's name, so it must be unique in its list and hold only
// letters, digits and underscores, as GoogleTest asks.
struct ParseCase {
  const char* name;
  std::string box;
  std::vector<std::string> parts;
};

class ParseQueryTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseQueryTest, Parts) {
  auto q = ParseQuery(GetParam().box);
  // The message is evaluated only when the assertion fails, so error() is not called on a result
  // that holds a query.
  ASSERT_TRUE(q.has_value()) << ProblemText(q.error());
  EXPECT_EQ(Parts(*q), GetParam().parts);
}

// The expected strings are stems with Xapian's Z prefix, compared in number and order. What counts
// is where a part ends: "title:кэш" has no blank and stays one part of two terms, while "кэш*
// +база" gives two parts of one term each.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    ::testing::Values(
        ParseCase{"OneWord", "статьи", {"Zстат"}},
        ParseCase{"WordsEachAPart", "  Кэш  запросов ", {"Zкэш", "Zзапрос"}},
        ParseCase{"YoIsYe", "Ёлка", {"Zелк"}},
        ParseCase{"LatinStemmedAsEnglish", "Queries", {"Zqueri"}},
        ParseCase{"CPlusPlusStaysOneWord", "C++", {"Zc++"}},
        ParseCase{"HyphenatedWordIsAPhrase", "SQL-запрос", {"Zsql Zзапрос"}},
        ParseCase{"Phrase", "\"кэширование запросов\"", {"Zкэширован Zзапрос"}},
        ParseCase{"Guillemets", "«кэш запросов»", {"Zкэш Zзапрос"}},
        ParseCase{"CurlyQuotes", "“кэш” „база“", {"Zкэш", "Zбаз"}},
        ParseCase{"QuoteRightAfterWord", "go\"кэш запросов\"", {"Zgo", "Zкэш Zзапрос"}},
        ParseCase{"Exclusion", "кэш -go", {"Zкэш", "-Zgo"}},
        ParseCase{"ExcludedPhrase", "кэш -\"база данных\"", {"Zкэш", "-Zбаз Zдан"}},
        ParseCase{"LoneMinusIsNoPart", "кэш - база", {"Zкэш", "Zбаз"}},
        // Xapian's own operators, prefixes and wildcards are words or signs.
        ParseCase{
            "OperatorsAreWords", "кэш AND база OR NOT", {"Zкэш", "Zand", "Zбаз", "Zor", "Znot"}},
        ParseCase{"PrefixIsAPhrase", "title:кэш", {"Ztitl Zкэш"}},
        ParseCase{"WildcardAndPlusAreSigns", "кэш* +база", {"Zкэш", "Zбаз"}},
        ParseCase{"EmptyPhraseSkipped", "\"\" кэш", {"Zкэш"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The status is written out beside the problem, so a change to ProblemStatus shows up here as well
// as one to ParseQuery.
struct ProblemCase {
  const char* name;
  std::string box;
  QueryProblem problem;
  int status;
};

class QueryProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(QueryProblemTest, Refused) {
  auto q = ParseQuery(GetParam().box);
  // Has to stop the test here, because error() may not be called on a result that holds a query.
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), GetParam().problem);
  EXPECT_EQ(ProblemStatus(q.error()), GetParam().status);
  EXPECT_FALSE(ProblemText(q.error()).empty());
}

// "я" takes two bytes in UTF-8, so 201 of them are 402 bytes; the case checks that the limit is on
// characters.
std::string Cyrillic(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "я";
  return s;
}

// In OddQuotes the first phrase closes and the third quote finds no partner. In OnlySigns the last
// minus has nothing after it and excludes nothing, so the answer is kNoWords; OnlyExcluded has
// real words, all with a minus.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryProblemTest,
    ::testing::Values(
        ProblemCase{"Empty", "", QueryProblem::kEmpty, 400},
        ProblemCase{"Blanks", " \t\u00a0 ", QueryProblem::kEmpty, 400},
        ProblemCase{"NotUtf8", "ка\xff", QueryProblem::kBadEncoding, 400},
        ProblemCase{"OverLongByOne", Cyrillic(201), QueryProblem::kTooLong, 422},
        ProblemCase{"UnclosedQuote", "\"кэш запросов", QueryProblem::kUnbalancedQuote, 422},
        ProblemCase{"UnclosedGuillemet", "кэш «база", QueryProblem::kUnbalancedQuote, 422},
        ProblemCase{"OddQuotes", "\"a\" \"b", QueryProblem::kUnbalancedQuote, 422},
        ProblemCase{"OnlySigns", "!!! ??? * -", QueryProblem::kNoWords, 422},
        ProblemCase{"OnlyExcluded", "-кэш -\"база\"", QueryProblem::kOnlyExcluded, 422}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseQuery, TwoHundredCharactersAreAnswered) {
  std::string box;
  // Forty times four letters and a blank make 200 characters. Dropping the last blank, a single
  // byte, leaves 199, and the added letter makes 200 without starting a new word, hence still 40
  // parts.
  for (int i = 0; i < 40; ++i) box += "база ";
  box.pop_back();
  box += "я";  // 199 + 1
  ASSERT_EQ(platform::text::CodePointCount(box), 200u);
  auto q = ParseQuery(box);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->parts.size(), 40u);
  // The 201st character tips the same box over the limit.
  EXPECT_EQ(ParseQuery(box + "я").error(), QueryProblem::kTooLong);
}

}  // namespace
}  // namespace quillmere::search
