// The index over a small fixture of Russian articles: word forms, ё and е,
// Latin and mixed words, phrases, exclusions, ranking, snippets, pages, and
// the folder's builds, swaps and updates.

#include "internal/services/search/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace quillmere::search {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at its end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-search-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Source Article(std::int64_t id, std::string title, std::string preview, std::string text,
               std::vector<Tag> tags = {}) {
  Source a;
  a.id = id;
  a.url = "a" + std::to_string(id);
  a.title = std::move(title);
  a.publish_time = "2024-03-0" + std::to_string(id % 10) + " 10:00:00";
  a.preview_text = std::move(preview);
  a.text = std::move(text);
  a.tags = std::move(tags);
  a.fingerprint = "f" + std::to_string(id);
  return a;
}

// The small blog every query below runs on.
std::vector<Source> Fixture() {
  return {
      Article(1, "Кэширование запросов", "Как кэшировать ответы базы",
              "<p>Статья о том, как <b>кэшировать</b> результаты. Статьи на эту тему редки.</p>",
              {{"SQL", "sql"}}),
      Article(2, "Ёлочные игрушки на Go", "",
              "<p>Пишем генератор: ёлка на Go. Ежик тоже будет.</p>", {{"Go", "go"}}),
      Article(3, "Шаблоны C++", "Много статей о шаблонах",
              "<p>SQL-запрос &lt;b&gt;жирный&lt;/b&gt; не пишем. Код: "
              "<code>std::vector&lt;int&gt;</code></p><script>var secret = 1;</script>",
              {{"C++", "cpp"}}),
      Article(5, "Горутины", "", "<p>Короткая заметка без подробностей.</p>"),
      Article(6, "Каналы", "",
              "<p>Каналы и горутины работают вместе. Go channels answer queries.</p>"),
      Article(7, "Заметка", "", "<p>Будем кэшировать страницы.</p>"),
  };
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Builder::Begin(folder_);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    for (const Source& a : Fixture()) ASSERT_FALSE(b->Add(a));
    auto path = b->Finish();
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    path_ = *path;
  }

  Results Search(std::string_view box, std::size_t first = 0, std::size_t count = 10) {
    auto q = ParseQuery(box);
    EXPECT_TRUE(q.has_value()) << box;
    if (!q) return {};
    Xapian::Database db(folder_.Current().string());
    auto r = search::Run(db, *q, first, count, 1.0);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : Results{};
  }

  std::vector<std::int64_t> Ids(std::string_view box) {
    std::vector<std::int64_t> ids;
    for (const Hit& h : Search(box).hits) ids.push_back(h.id);
    return ids;
  }

  TempDir dir_;
  Folder folder_{dir_.path() / "search"};
  fs::path path_;
};

struct FormCase {
  const char* box;
  std::vector<std::int64_t> ids;  // in rank order when `ranked`
  bool ranked = false;
};

TEST_F(IndexTest, RussianFormsLatinWordsPhrasesAndExclusions) {
  const FormCase cases[] = {
      // Inflected nouns meet at one stem: статья / статьи / статей.
      {"статья", {1, 3}},
      {"статьи", {1, 3}},
      {"статей", {1, 3}},
      // A verb's forms meet; the verb and its noun do not: Snowball leaves
      // "кэширование" as "кэширован" and "кэшировать" as "кэширова".
      {"кэшировать", {1, 7}},
      {"кэшировал", {1, 7}},
      {"кэширование", {1}},
      {"кэширования", {1}},
      // ё and е alike, either way round.
      {"ёлка", {2}},
      {"елки", {2}},
      {"ёжик", {2}},
      {"ежики", {2}},
      // A vowel that drops out of a form is not joined: "ёлок" (of "ёлка")
      // keeps its "о", and the stems differ.
      {"ёлок", {}},
      // Latin and mixed words.
      {"C++", {3}},
      {"c++", {3}},
      {"GO", {2, 6}},
      {"query", {6}},
      {"channel", {6}},
      {"SQL-запрос", {3}},
      {"sql запросы", {1, 3}},
      {"vector", {3}},
      // Phrases keep their order and any form of their words.
      {"\"кэширование запросов\"", {1}},
      {"\"кэширования запроса\"", {1}},
      {"«запросов кэширование»", {}},
      // Exclusion of a word (here a tag) and of a phrase.
      {"кэшировать -sql", {7}},
      {"статьи -\"о шаблонах\"", {1}},
      // A title hit ranks above a text hit.
      {"горутина", {5, 6}, true},
      {"каналы", {6}},
      // What a script holds is no text.
      {"secret", {}},
      {"ничегоподобного", {}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.box);
    std::vector<std::int64_t> ids = Ids(c.box);
    if (!c.ranked) std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(IndexTest, ResultCarriesWhatThePageShows) {
  Results r = Search("шаблоны");
  ASSERT_EQ(r.hits.size(), 1u);
  const Hit& h = r.hits[0];
  EXPECT_EQ(h.id, 3);
  EXPECT_EQ(h.url, "a3");
  EXPECT_EQ(h.title, "Шаблоны C++");
  EXPECT_EQ(h.publish_time, "2024-03-03 10:00:00");
  ASSERT_EQ(h.tags.size(), 1u);
  EXPECT_EQ(h.tags[0].name, "C++");
  EXPECT_EQ(h.tags[0].url, "cpp");
}

TEST_F(IndexTest, SnippetMarksMatchedWordsAndEscapesMarkup) {
  struct {
    const char* box;
    std::int64_t id;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  } cases[] = {
      {"кэшировать", 1, {"<mark>кэшировать</mark>"}, {"<mark>Как</mark>"}},
      {"ёжик", 2, {"<mark>Ежик</mark>"}, {}},
      {"жирный",
       3,
       {"&lt;b&gt;<mark>жирный</mark>&lt;/b&gt;", "std::vector&lt;int&gt;"},
       {"<b>", "secret"}},
      {"\"sql запрос\"", 3, {"<mark>SQL</mark>-<mark>запрос</mark>"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    Results r = Search(c.box);
    auto hit =
        std::find_if(r.hits.begin(), r.hits.end(), [&](const Hit& h) { return h.id == c.id; });
    ASSERT_NE(hit, r.hits.end());
    for (const std::string& s : c.contains) {
      EXPECT_NE(hit->snippet.find(s), std::string::npos) << hit->snippet;
    }
    for (const std::string& s : c.lacks) {
      EXPECT_EQ(hit->snippet.find(s), std::string::npos) << hit->snippet;
    }
  }
}

TEST_F(IndexTest, PagesCountEveryMatch) {
  Results all = Search("статьи");
  ASSERT_EQ(all.total, 2u);
  Results second = Search("статьи", 1, 1);
  EXPECT_EQ(second.total, 2u);
  ASSERT_EQ(second.hits.size(), 1u);
  EXPECT_EQ(second.hits[0].id, all.hits[1].id);
  EXPECT_TRUE(Search("статьи", 2, 10).hits.empty());
}

TEST_F(IndexTest, ArticlesNotYetDueAreNoResultsNorCounted) {
  Xapian::Database db(folder_.Current().string());
  auto q = ParseQuery("статьи");
  ASSERT_TRUE(q.has_value());
  struct {
    std::string due_by;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {1, 3}},                     // no schedule: every indexed article
      {"2024-03-03 10:00:00", {1, 3}},  // the third's very second
      {"2024-03-03 09:59:59", {1}},     // a second before it
      {"2024-03-01 09:59:59", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due_by);
    auto r = search::Run(db, *q, 0, 10, 1.0, Stemmer(), c.due_by);
    ASSERT_TRUE(r.has_value());
    std::vector<std::int64_t> ids;
    for (const Hit& h : r->hits) ids.push_back(h.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r->total, c.ids.size());
    EXPECT_TRUE(r->exact);
  }
}

TEST_F(IndexTest, UpdateRewritesAndRemovesByFingerprint) {
  auto before = Fingerprints(path_);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), 6u);
  EXPECT_EQ(before->at(5), "f5");

  Source changed = Article(5, "Горутины и каналы", "", "<p>Теперь про семафоры.</p>");
  changed.fingerprint = "f5b";
  ASSERT_FALSE(Update(path_, {changed, Article(9, "Семафоры", "", "")}, {7}));

  auto after = Fingerprints(path_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 6u);
  EXPECT_EQ(after->at(5), "f5b");
  EXPECT_EQ(after->count(7), 0u);
  std::vector<std::int64_t> found = Ids("семафор");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(Ids("кэшировать"), (std::vector<std::int64_t>{1}));
}

TEST_F(IndexTest, ABuildThatNeverFinishesLeavesTheIndexBeforeIt) {
  const fs::path current = folder_.Current();
  {
    // Killed half-way: its folder holds a part of an index.
    auto b = Builder::Begin(folder_);
    ASSERT_TRUE(b.has_value());
    ASSERT_FALSE(b->Add(Article(40, "Недостроенный", "", "")));
    auto left = folder_.NewBuild();
    ASSERT_TRUE(left.has_value());
    std::ofstream(*left / "postlist.glass") << "half";
    EXPECT_EQ(folder_.Current(), current);
    EXPECT_EQ(Ids("статьи"), (std::vector<std::int64_t>{1, 3}));
    // b is dropped here without Finish: its folder goes.
  }
  EXPECT_EQ(folder_.Current(), current);
  ASSERT_FALSE(folder_.Tidy());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_.Root()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", current.filename().string()}));
  EXPECT_TRUE(Ids("недостроенный").empty());
}

TEST_F(IndexTest, ASwapReplacesTheWholeIndex) {
  const fs::path first = folder_.Current();
  // A reader of the first index keeps reading it across the swap.
  Xapian::Database reader(first.string());
  auto b = Builder::Begin(folder_);
  ASSERT_TRUE(b.has_value());
  ASSERT_FALSE(b->Add(Article(1, "Новая статья", "", "")));
  auto second = b->Finish();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first);
  EXPECT_EQ(folder_.Current(), *second);
  EXPECT_EQ(Ids("статьи"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(reader.get_doccount(), 6u);
  // The previous index stays until a tidy that does not keep it.
  ASSERT_FALSE(folder_.Tidy(first));
  EXPECT_TRUE(fs::exists(first));
  ASSERT_FALSE(folder_.Tidy());
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
}  // namespace quillmere::search

namespace quillmere::search {
namespace {

TEST(CachingStemmer, StemsAsTheStemmerDoes) {
  Xapian::Stem plain = Stemmer();
  Xapian::Stem cached = CachingStemmer();
  const char* words[] = {"статьи",  "статей", "ёлка",        "Ёжик",       "queries",
                         "running", "c++",    "кэширование", "кэшировать", "sql",
                         "3.14",    "",       "ёлка",        "статьи"};
  for (int round = 0; round < 2; ++round) {
    for (const char* w : words) EXPECT_EQ(cached(w), plain(w)) << w;
  }
}

TEST_F(IndexTest, SnippetsAreTheSameWithTheCachingStemmer) {
  Xapian::Database db(folder_.Current().string());
  Xapian::Stem cached = CachingStemmer();
  for (const char* box : {"кэшировать", "ёжик", "жирный", "\"sql запрос\"", "статьи -go"}) {
    SCOPED_TRACE(box);
    auto q = ParseQuery(box);
    ASSERT_TRUE(q.has_value());
    for (int round = 0; round < 2; ++round) {
      auto a = search::Run(db, *q, 0, 10, 1.0);
      auto b = search::Run(db, *q, 0, 10, 1.0, cached);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->hits.size(), b->hits.size());
      for (std::size_t i = 0; i < a->hits.size(); ++i)
        EXPECT_EQ(a->hits[i].snippet, b->hits[i].snippet);
    }
  }
}

}  // namespace
}  // namespace quillmere::search
