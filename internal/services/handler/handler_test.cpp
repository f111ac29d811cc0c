#include "internal/services/handler/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/cache/answers.hpp"
#include "internal/services/cache/testing/watched_cache.hpp"
#include "internal/services/env/testing/settings.hpp"
#include "internal/services/handler/flush.hpp"
#include "internal/services/handler/loop_slices.hpp"
#include "internal/services/handler/pages.hpp"
#include "internal/site/site.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::handler {
namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::view::Map;
using platform::view::Value;
using PageData = std::shared_ptr<const Map>;

template <class T>
using Async = interfaces::Async<T>;

const Error kUnused{std::string("not used by the public pages")};

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stands in for the database. The rows are what the store holds now; `hold`,
// when set, runs after a read of previews (the last read of every page's
// build) has taken its rows and before it hands them back: the build is held
// between its reads and its store, which a real database cannot do.
struct Store {
  std::mutex mu;
  std::vector<models::Tag> tags;
  std::vector<models::Article> articles;
  std::vector<models::ArticlePreview> previews;
  std::function<void()> hold;
  // When set, a read of previews fails with it (checked after `hold`).
  Error broken;
  int reads = 0;

  template <class T>
  T Take(const T& rows) {
    std::unique_lock lock(mu);
    ++reads;
    T copy = rows;
    auto h = hold;
    lock.unlock();
    if (h && &rows == static_cast<const void*>(&previews)) h();
    return copy;
  }

  // The previews, or `broken`.
  platform::Result<std::vector<models::ArticlePreview>> Previews() {
    auto rows = Take(previews);
    std::lock_guard lock(mu);
    if (broken) return Fail(broken);
    return rows;
  }

  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
};

models::ArticlePreview Preview(std::int64_t id, std::string title) {
  models::ArticlePreview p;
  p.ID = id;
  p.URL = "a" + std::to_string(id);
  p.Title = std::move(title);
  p.PublishTime = "2021-03-05 10:00:00";
  return p;
}

class FakeArticles final : public interfaces::IArticleRepository {
 public:
  explicit FakeArticles(Store& s) : s_(s) {}
  Async<std::vector<models::ArticlePreview>> GetAllPreview(Context) const override {
    co_return s_.Previews();
  }
  Async<models::Article> GetByID(Context, std::int64_t) const override { co_return Fail(kUnused); }
  Async<models::Article> GetByURL(Context, std::string url) const override {
    for (const models::Article& a : s_.Take(s_.articles)) {
      if (SameLetters(a.URL, url)) co_return a;  // the column's collation ignores case
    }
    co_return Fail(platform::sql::NoRowsError);
  }
  Async<std::vector<models::ArticlePreview>> GetPreviewByTagID(Context,
                                                               std::int64_t) const override {
    co_return s_.Previews();
  }
  Async<std::vector<models::Article>> GetNewest(Context, std::int64_t) const override {
    co_return Fail(kUnused);
  }

 private:
  Store& s_;
};

class FakeTags final : public interfaces::ITagRepository {
 public:
  explicit FakeTags(Store& s) : s_(s) {}
  boost::asio::awaitable<Error> Add(Context, models::Tag) const override { co_return kUnused; }
  boost::asio::awaitable<Error> Delete(Context, std::int64_t) const override { co_return kUnused; }
  Async<std::vector<models::Tag>> GetAll(Context) const override { co_return s_.Take(s_.tags); }
  Async<std::vector<models::Tag>> GetAllUsed(Context) const override { co_return s_.Take(s_.tags); }
  Async<std::vector<models::Tag>> GetByArticleID(Context, std::int64_t) const override {
    co_return Fail(kUnused);
  }
  Async<models::Tag> GetByID(Context, std::int64_t) const override { co_return Fail(kUnused); }
  Async<models::Tag> GetByURL(Context, std::string url) const override {
    for (const models::Tag& t : s_.Take(s_.tags)) {
      if (SameLetters(t.URL, url)) co_return t;
    }
    co_return Fail(platform::sql::NoRowsError);
  }
  Async<bool> IsUsed(Context, std::int64_t) const override { co_return Fail(kUnused); }
  boost::asio::awaitable<Error> Update(Context, models::Tag) const override { co_return kUnused; }

 private:
  Store& s_;
};

class FakeApp final : public interfaces::IApp {
 public:
  FakeApp() : articles_(store), tags_(store) {}
  const interfaces::IArticleRepository& GetArticleRepository() const override { return articles_; }
  interfaces::ICache& GetCacheService() const override { return cache_; }
  platform::sql::DB& GetDBService() const override { std::abort(); }
  const interfaces::IEnv& GetEnvService() const override { return env_; }
  platform::http::Server& GetServer() const override { std::abort(); }
  const interfaces::IMailer& GetMailerService() const override { std::abort(); }
  const interfaces::ITagRepository& GetTagRepository() const override { return tags_; }
  const std::string& GetSiteURL() const override { return site_; }

  Store store;
  env::testing::Settings env_;
  std::string site_ = site::DefaultSiteURL();  // SITE_URL unset: the pages' links use the domain
  cache::testing::WatchedCache& cache() const { return cache_; }

 private:
  FakeArticles articles_;
  FakeTags tags_;
  mutable cache::testing::WatchedCache cache_;
};

// Every page data a FakeCtx rendered, held for the whole test run: a render
// writes the page's number here as its body, so an answer from kept bytes
// still names the data it was rendered from.
std::vector<PageData>& RenderedPages() {
  static std::vector<PageData> pages;
  return pages;
}
std::mutex rendered_mu;

// Renders as FakeCtx does, for pages made outside a request: "page N" of
// RenderedPages, and the template and layout each page data was given.
class FakeRenderer final : public platform::http::Renderer {
 public:
  Error Render(std::string& out, std::string_view name, const Value& data,
               std::string_view layout) const override {
    std::lock_guard lock(rendered_mu);
    out = "page " + std::to_string(RenderedPages().size());
    RenderedPages().push_back(data.map_ptr());
    templates_[data.map_ptr().get()] = std::string(name) + " in " + std::string(layout);
    return Error();
  }
  std::string TemplateOf(const Map* data) const {
    std::lock_guard lock(rendered_mu);
    auto it = templates_.find(data);
    return it == templates_.end() ? std::string() : it->second;
  }

 private:
  mutable std::map<const Map*, std::string> templates_;
};

// A request with one path parameter; a render keeps what it was given and
// writes "page N" (RenderedPages) as its body.
class FakeCtx final : public platform::http::Ctx {
 public:
  FakeCtx(std::string param, std::string value)
      : param_(std::move(param)), value_(std::move(value)) {}
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/"; }
  std::string_view OriginalUrl() const override { return "/"; }
  std::string_view Param(std::string_view name) const override {
    return name == param_ ? std::string_view(value_) : std::string_view();
  }
  std::string_view Header(std::string_view) const override { return {}; }
  std::string_view Body() const override { return {}; }
  std::string_view Hostname() const override { return "127.0.0.1"; }
  const platform::Context& Context() const override { return context_; }
  void Status(int code) override { status_ = code; }
  int StatusCode() const override { return status_; }
  void SetHeader(std::string_view, std::string_view) override {}
  std::string_view ResponseHeader(std::string_view) const override { return {}; }
  void Vary(std::string_view) override {}
  void SetBody(std::string body) override { body_ = std::move(body); }
  void SetSharedBody(std::shared_ptr<const std::string> body) override {
    body_ = body ? *body : std::string();
  }
  std::string_view ResponseBody() const override { return body_; }
  void Redirect(std::string_view, int) override {}
  Error Render(std::string_view name, const Value& data, std::string_view layout) override {
    rendered = std::string(name) + " in " + std::string(layout);
    page = data.map_ptr();
    std::lock_guard lock(rendered_mu);
    body_ = "page " + std::to_string(RenderedPages().size());
    RenderedPages().push_back(page);
    return Error();
  }
  boost::asio::awaitable<Error> Next() override { co_return Error(); }
  std::shared_ptr<const platform::http::Renderer> PageRenderer() const override { return renderer; }

  std::string rendered;
  PageData page;
  std::shared_ptr<const platform::http::Renderer> renderer;

  // The data this answer was rendered from: by this request, or earlier
  // into the kept bytes it sent.
  const Map& Shown() const {
    if (page) return *page;
    std::lock_guard lock(rendered_mu);
    if (!body_.starts_with("page ")) std::abort();
    return *RenderedPages().at(std::stoul(body_.substr(5)));
  }

 private:
  std::string body_;
  std::string param_, value_;
  platform::Context context_;
  int status_ = 200;
};

Error Run(boost::asio::awaitable<Error> a) {
  boost::asio::io_context io;
  Error out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, Error err) {
    thrown = e;
    out = std::move(err);
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return out;
}

const Value& At(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) std::abort();
  return it->second;
}

std::string Text(const Map& m, std::string_view key) { return std::string(At(m, key).as_text()); }

// The titles of a page's "articles" list, one after another.
std::string Titles(const Map& m, std::string_view key = "articles") {
  std::string out;
  for (const Value& v : At(m, key).as_list()) {
    Value title;
    v.as_record().Field("Title", title);
    if (!out.empty()) out += ",";
    out += title.as_text();
  }
  return out;
}

PageData CachedData(const interfaces::IApp& app, std::string_view key) {
  auto v = app.GetCacheService().Get(key);
  return v ? std::any_cast<PageData>(*v) : nullptr;
}

models::Article StoredArticle(std::string url, std::string title) {
  models::Article a;
  a.ID = 7;
  a.URL = std::move(url);
  a.Title = std::move(title);
  a.PublishTime = "2022-09-14 08:05:00";
  a.Text = "<p>текст</p>";
  a.IsActive = true;
  return a;
}

void Fill(Store& s) {
  s.tags = {{1, "Алгоритмы", "algorithms"}};
  s.previews = {Preview(1, "Старая")};
  s.articles = {StoredArticle("first-post", "Первая")};
}

// One public page, as its route calls it.
struct PageCase {
  const char* name;
  std::function<platform::http::Handler(const interfaces::IApp&)> factory;
  const char* param;
  const char* slug;
  const char* key;
  const char* list;  // the key of its list of previews
};

const PageCase kPages[] = {
    {"main", MainPageHandler, "", "", "all-preview-articles", "articles"},
    {"tag", TagHandler, "tag", "algorithms", "tagalgorithms", "articles"},
    {"article", ArticleHandler, "article", "first-post", "articlefirst-post", "sidebarArticles"},
};

// What a request left behind: its error and its context with the rendered
// page data.
struct Response {
  Error err;
  std::unique_ptr<FakeCtx> ctx;
  const Map& page() const { return ctx->Shown(); }
};

Response Request(FakeApp& app, const PageCase& pc, std::string slug) {
  Response r{Error(), std::make_unique<FakeCtx>(pc.param, std::move(slug))};
  r.err = Run(pc.factory(app)(*r.ctx));
  return r;
}

// A build held between its read and its store while the rows change and the
// cache is flushed: its own visitor gets the page it built, nothing is kept,
// and the next request builds from the new rows and keeps that.
TEST(CachedPage, ABuildOvertakenByAFlushIsAnsweredButNotKept) {
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp app;
    Fill(app.store);
    std::binary_semaphore reached(0), release(0);
    app.store.hold = [&] {
      reached.release();
      release.acquire();
    };

    Response first;
    std::thread reader([&] { first = Request(app, pc, pc.slug); });
    reached.acquire();  // the build has read the old rows
    {
      std::lock_guard lock(app.store.mu);
      app.store.hold = nullptr;  // later reads of this build and others run through
      app.store.previews = {Preview(2, "Новая"), Preview(1, "Старая")};
    }
    app.GetCacheService().FlushAll();
    release.release();
    reader.join();

    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(Titles(first.page(), pc.list), "Старая");
    EXPECT_FALSE(CachedData(app, pc.key));

    Response second = Request(app, pc, pc.slug);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(Titles(second.page(), pc.list), "Новая,Старая");
    PageData kept = CachedData(app, pc.key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.get(), &second.page());

    int reads = app.store.reads;
    Response third = Request(app, pc, pc.slug);
    ASSERT_FALSE(third.err);
    EXPECT_EQ(app.store.reads, reads);  // a hit reads nothing
    EXPECT_EQ(&third.page(), kept.get());
  }
}

// Without a flush in between, a build is kept and every later request
// renders that very map.
TEST(CachedPage, ABuildIsKeptAndServedUntilTheNextFlush) {
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp app;
    Fill(app.store);
    Response first = Request(app, pc, pc.slug);
    ASSERT_FALSE(first.err);
    int reads = app.store.reads;
    app.store.previews = {Preview(2, "Новая")};
    Response second = Request(app, pc, pc.slug);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(app.store.reads, reads);
    EXPECT_EQ(&second.page(), &first.page());
    EXPECT_EQ(Titles(second.page(), pc.list), "Старая");

    app.GetCacheService().FlushAll();
    Response third = Request(app, pc, pc.slug);
    ASSERT_FALSE(third.err);
    EXPECT_EQ(Titles(third.page(), pc.list), "Новая");
    EXPECT_EQ(third.ctx->rendered,
              std::string(pc.name == std::string("main") ? "index" : pc.name) + " in _layout");
  }
}

// A page is rendered once per generation and its bytes kept: later
// requests get those very bytes without a render and without a read. Kept
// bytes of another year (the footer prints it) are not served: the page is
// rendered again and kept anew.
TEST(CachedPage, TheRenderedBytesAreKeptUntilTheYearTurns) {
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp app;
    Fill(app.store);
    Response first = Request(app, pc, pc.slug);
    ASSERT_FALSE(first.err);
    ASSERT_TRUE(first.ctx->page);  // rendered
    const std::string bytes(first.ctx->ResponseBody());
    const std::string kept_key = std::string(cache::kKeptKeyPrefix) + pc.key;
    auto kept = cache::CachedAs<cache::KeptPage>(app.GetCacheService(), kept_key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->answer.body(), bytes);
    EXPECT_EQ(kept->year, cache::ShownYear());

    int reads = app.store.reads;
    Response second = Request(app, pc, pc.slug);
    ASSERT_FALSE(second.err);
    EXPECT_FALSE(second.ctx->page);  // not rendered
    EXPECT_EQ(second.ctx->ResponseBody(), bytes);
    EXPECT_EQ(app.store.reads, reads);

    // Bytes kept in another year.
    app.GetCacheService().Set(kept_key, std::make_shared<const cache::KeptPage>(
                                            cache::ShownYear() - 1, "stale", [](std::string_view) {
                                              return platform::http::KeptAnswer::Dating{};
                                            }));
    Response third = Request(app, pc, pc.slug);
    ASSERT_FALSE(third.err);
    EXPECT_TRUE(third.ctx->page);  // rendered again, from the kept data
    EXPECT_EQ(third.ctx->page.get(), &first.page());
    EXPECT_NE(third.ctx->ResponseBody(), "stale");
    EXPECT_EQ(app.store.reads, reads);
    kept = cache::CachedAs<cache::KeptPage>(app.GetCacheService(), kept_key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->year, cache::ShownYear());
    EXPECT_EQ(kept->answer.body(), third.ctx->ResponseBody());
  }
}

// The store finds a record whatever the letter case of its address; only the
// stored spelling makes a cache entry, every other one is answered alike and
// built again each time.
TEST(CachedPage, OnlyTheStoredSpellingOfAnAddressIsKept) {
  struct Case {
    const PageCase* page;
    const char* slug;
    bool kept;
  };
  const Case cases[] = {
      {&kPages[1], "algorithms", true},  {&kPages[1], "Algorithms", false},
      {&kPages[1], "ALGORITHMS", false}, {&kPages[2], "first-post", true},
      {&kPages[2], "First-Post", false}, {&kPages[2], "FIRST-POST", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.slug);
    FakeApp app;
    Fill(app.store);
    Response r = Request(app, *tc.page, tc.slug);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Titles(r.page(), tc.page->list), "Старая");
    std::string key = std::string(tc.page->param) + tc.slug;
    EXPECT_EQ(CachedData(app, key) != nullptr, tc.kept);
    if (!tc.kept) {
      // Nothing kept under the other spelling, nor under the stored one.
      EXPECT_FALSE(CachedData(app, tc.page->key));
      int reads = app.store.reads;
      Response again = Request(app, *tc.page, tc.slug);
      ASSERT_FALSE(again.err);
      EXPECT_GT(app.store.reads, reads);
      EXPECT_EQ(Titles(again.page(), tc.page->list), "Старая");
    }
  }
}

// A record stored with an address its link escapes is found by the decoded
// text once the escaped one finds nothing, and kept under its stored
// address, where every spelling of that address meets it. Escapes that do not
// decode strictly get no second lookup.
TEST(CachedPage, AnEscapedAddressIsLookedUpOnceMoreDecoded) {
  struct Case {
    const PageCase* page;
    const char* slug;
    const char* stored;  // the stored address it reaches; empty: not found
    int reads;           // store reads of the first request
  };
  const Case cases[] = {
      {&kPages[1], "%D1%81%D0%B5%D1%82%D0%B8", "сети", 3},  // two lookups, the previews
      {&kPages[1], "%d1%81%d0%b5%d1%82%d0%b8", "сети", 3},
      {&kPages[1], "go%20lang", "go lang", 3},
      {&kPages[1], "%2541", "%41", 3},
      {&kPages[1], "%41", "%41", 2},  // found as written: no second lookup
      {&kPages[2], "%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82", "привет", 4},
      {&kPages[1], "%D0%BD%D0%B5%D1%82", "", 2},       // "нет": never stored
      {&kPages[1], "%D1%81%D0%B5%D1%82%D0", "", 1},    // cut inside a letter
      {&kPages[1], "%D1%81%D0%B5%D1%82%D0%B", "", 1},  // cut inside an escape
      {&kPages[1], "%zz", "", 1},
      {&kPages[2], "%D1%81%D0%BA%D1%80%D1%8B%D1%82%D0%B0%D1%8F", "", 2},  // "скрытая", inactive
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.slug);
    FakeApp app;
    Fill(app.store);
    app.store.tags.push_back({2, "Сети", "сети"});
    app.store.tags.push_back({3, "С пробелом", "go lang"});
    app.store.tags.push_back({4, "Процент", "%41"});
    app.store.articles.push_back(StoredArticle("привет", "Привет"));
    models::Article hidden = StoredArticle("скрытая", "Скрытая");
    hidden.IsActive = false;
    app.store.articles.push_back(hidden);

    Response r = Request(app, *tc.page, tc.slug);
    EXPECT_EQ(app.store.reads, tc.reads);
    const std::string prefix = tc.page->param;
    EXPECT_FALSE(tc.slug != std::string(tc.stored) && CachedData(app, prefix + tc.slug));
    if (!*tc.stored) {
      EXPECT_EQ(r.err, platform::http::NotFound());
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    PageData kept = CachedData(app, prefix + tc.stored);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.get(), &r.page());
    // Again: the escaped text is looked up (one read), then the stored
    // address's entry answers.
    Response again = Request(app, *tc.page, tc.slug);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(&again.page(), kept.get());
    EXPECT_EQ(app.store.reads, tc.reads + (tc.slug == std::string(tc.stored) ? 0 : 1));
  }
}

TEST(CachedPage, MissingRecordsAreNotFoundAndKeepNothing) {
  struct Case {
    const PageCase* page;
    const char* slug;
  };
  const Case cases[] = {{&kPages[1], "nothing"}, {&kPages[2], "nothing"}, {&kPages[2], "hidden"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.slug);
    FakeApp app;
    Fill(app.store);
    models::Article hidden = StoredArticle("hidden", "Скрытая");
    hidden.IsActive = false;
    app.store.articles.push_back(hidden);
    Response r = Request(app, *tc.page, tc.slug);
    EXPECT_EQ(r.err.Text(), platform::http::NotFound().Text());
    EXPECT_FALSE(r.ctx->page);
    EXPECT_FALSE(CachedData(app, std::string(tc.page->param) + tc.slug));
  }
}

// Stored texts inside the trusted page title are escaped as text; the line
// break stays markup, and the head texts keep the stored text (the engine
// escapes those when it writes them).
TEST(CachedPage, StoredTextsInThePageTitleAreEscaped) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"Алгоритмы", "Алгоритмы"},
      {"C++ и Go", "C++ и Go"},
      {"vector<int>", "vector&lt;int&gt;"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"Tom & \"Jerry's\"", "Tom &amp; &#34;Jerry&#39;s&#34;"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    FakeApp app;
    Fill(app.store);
    app.store.tags[0].Tag = tc.text;
    app.store.articles[0].Title = tc.text;
    Response tag = Request(app, kPages[1], "algorithms");
    ASSERT_FALSE(tag.err);
    EXPECT_EQ(Text(tag.page(), "pageTitle"), std::string("Тег<br>") + tc.escaped);
    EXPECT_EQ(Text(tag.page(), "headDescription"), std::string("статьи с тегом ") + tc.text);
    EXPECT_EQ(Text(tag.page(), "headKeywords"),
              std::string("программирование, статьи, блог, ") + tc.text);
    Response article = Request(app, kPages[2], "first-post");
    ASSERT_FALSE(article.err);
    EXPECT_EQ(Text(article.page(), "pageTitle"), std::string("Статья<br>") + tc.escaped);
  }
}

// The first build of a page is held between its reads and its store;
// `during` runs while it is held, once `waiters` more requests for the page
// have joined it. Returns the builder's response and the waiters'.
struct Herd {
  Response builder;
  std::vector<Response> waiters;
};
Herd HeldHerd(FakeApp& app, const PageCase& pc, int waiters,
              const std::function<void()>& during = {}) {
  std::binary_semaphore reached(0), release(0);
  app.store.hold = [&] {
    reached.release();
    release.acquire();
  };
  Herd herd;
  herd.waiters.resize(waiters);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { herd.builder = Request(app, pc, pc.slug); });
  reached.acquire();
  {
    std::lock_guard lock(app.store.mu);
    app.store.hold = nullptr;
  }
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] { herd.waiters[i] = Request(app, pc, pc.slug); });
  }
  // Bounded: without sharing nobody joins, and the test fails instead of
  // waiting for good.
  for (int i = 0; i < waiters; ++i) {
    EXPECT_TRUE(app.cache().joined.try_acquire_for(std::chrono::seconds(10))) << "waiter " << i;
  }
  if (during) during();
  release.release();
  for (auto& t : threads) t.join();
  return herd;
}

// Requests that miss a page while its build runs wait for that build: the
// store is read once, every one renders the very same data, and it is kept.
TEST(CachedPage, ConcurrentMissesOfOnePageShareOneBuild) {
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp solo;
    Fill(solo.store);
    ASSERT_FALSE(Request(solo, pc, pc.slug).err);
    const int one_build = solo.store.Reads();

    FakeApp app;
    Fill(app.store);
    Herd herd = HeldHerd(app, pc, 3);
    ASSERT_FALSE(herd.builder.err) << herd.builder.err.Text();
    EXPECT_EQ(app.store.Reads(), one_build);
    PageData kept = CachedData(app, pc.key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(&herd.builder.page(), kept.get());
    for (const Response& w : herd.waiters) {
      ASSERT_FALSE(w.err) << w.err.Text();
      EXPECT_EQ(&w.page(), kept.get());
      EXPECT_EQ(w.ctx->rendered, herd.builder.ctx->rendered);
    }
  }
}

// A build that fails is shared as that failure: every waiter gets the very
// error the builder got (and so the error page), nothing is kept, and the
// next request builds again.
TEST(CachedPage, AFailedSharedBuildFailsEveryWaiter) {
  const Error broken(std::string("Error 2013: Lost connection to server during query"));
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp app;
    Fill(app.store);
    app.store.broken = broken;
    Herd herd = HeldHerd(app, pc, 3);
    EXPECT_EQ(herd.builder.err, broken);
    for (const Response& w : herd.waiters) {
      EXPECT_EQ(w.err, broken);
      EXPECT_FALSE(w.ctx->page);
    }
    EXPECT_FALSE(CachedData(app, pc.key));
    {
      std::lock_guard lock(app.store.mu);
      app.store.broken = Error();
    }
    Response next = Request(app, pc, pc.slug);
    ASSERT_FALSE(next.err) << next.err.Text();
    EXPECT_TRUE(CachedData(app, pc.key));
  }
}

// A flush while a shared build is held: the requests that joined before it
// take the builder's page (which is not kept); a request that misses after
// it builds from the new rows on its own, and that page is kept.
TEST(CachedPage, AMissAfterAFlushNeverJoinsAnOlderBuild) {
  for (const PageCase& pc : kPages) {
    SCOPED_TRACE(pc.name);
    FakeApp app;
    Fill(app.store);
    Response late;
    Herd herd = HeldHerd(app, pc, 2, [&] {
      {
        std::lock_guard lock(app.store.mu);
        app.store.previews = {Preview(2, "Новая"), Preview(1, "Старая")};
      }
      app.GetCacheService().FlushAll();
      late = Request(app, pc, pc.slug);  // runs while the old build is held
    });
    ASSERT_FALSE(late.err) << late.err.Text();
    EXPECT_EQ(Titles(late.page(), pc.list), "Новая,Старая");
    ASSERT_FALSE(herd.builder.err);
    EXPECT_EQ(Titles(herd.builder.page(), pc.list), "Старая");
    for (const Response& w : herd.waiters) {
      ASSERT_FALSE(w.err);
      EXPECT_EQ(&w.page(), &herd.builder.page());
    }
    PageData kept = CachedData(app, pc.key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.get(), &late.page());
  }
}

// Every article page shows the same sidebars: they are read once after each
// flush and shared by the article pages built until the next one (each page
// then reads only its article), and a failed read of them fails the page and
// keeps nothing.
TEST(CachedPage, ArticlePagesShareTheSidebarsReadAfterEachFlush) {
  FakeApp app;
  Fill(app.store);
  app.store.articles.push_back(StoredArticle("second-post", "Вторая"));
  const PageCase& article = kPages[2];

  Response first = Request(app, article, "first-post");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(app.store.Reads(), 3);  // the article, the tags in use, the previews
  app.store.previews = {Preview(2, "Новая"), Preview(1, "Старая")};
  Response second = Request(app, article, "second-post");
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(app.store.Reads(), 4);
  EXPECT_EQ(Titles(second.page(), "sidebarArticles"), "Старая");
  EXPECT_EQ(At(second.page(), "sidebarTags").as_list().size(), 1u);

  app.GetCacheService().FlushAll();
  Response after = Request(app, article, "second-post");
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(app.store.Reads(), 7);
  EXPECT_EQ(Titles(after.page(), "sidebarArticles"), "Новая,Старая");

  const Error broken(std::string("Error 2013: Lost connection to server during query"));
  app.GetCacheService().FlushAll();
  app.store.broken = broken;
  EXPECT_EQ(Request(app, article, "first-post").err, broken);
  EXPECT_FALSE(CachedData(app, "articlefirst-post"));
  EXPECT_FALSE(app.GetCacheService().Get(kSidebarsKey));
  app.store.broken = Error();
  Response mended = Request(app, article, "first-post");
  ASSERT_FALSE(mended.err) << mended.err.Text();
  EXPECT_TRUE(CachedData(app, "articlefirst-post"));
}

// A flush after a change reads anew every page the cache holds and keeps
// them with it, so the readers after it go on from the cache; a page whose
// build no longer succeeds, or may not be kept, goes. With nothing cached it
// reads nothing; without a refresh, past its time or when the reads fail,
// the cache is left empty.
TEST(FlushPages, KeepsTheCachedPagesReadAnew) {
  FakeApp app;
  Fill(app.store);
  app.store.articles.push_back(StoredArticle("second-post", "Вторая"));
  FakeCtx admin("", "");
  ASSERT_FALSE(handler::Run(FlushPages(app, admin)));
  EXPECT_EQ(app.store.Reads(), 0);

  ASSERT_FALSE(Request(app, kPages[0], "").err);
  ASSERT_FALSE(Request(app, kPages[1], "algorithms").err);
  ASSERT_FALSE(Request(app, kPages[2], "first-post").err);
  ASSERT_FALSE(Request(app, kPages[2], "second-post").err);
  const int filled = app.store.Reads();
  app.store.previews = {Preview(2, "Новая"), Preview(1, "Старая")};
  app.store.articles[1].IsActive = false;  // hidden by the change
  ASSERT_FALSE(handler::Run(FlushPages(app, admin)));
  // The main page's previews; the tag and its previews; the tags in use and
  // the previews for the sidebars; each article.
  EXPECT_EQ(app.store.Reads(), filled + 7);
  EXPECT_FALSE(CachedData(app, "articlesecond-post"));
  struct Kept {
    const PageCase& page;
    const char* slug;
    const char* key;
  };
  const Kept kept[] = {{kPages[0], "", "all-preview-articles"},
                       {kPages[1], "algorithms", "tagalgorithms"},
                       {kPages[2], "first-post", "articlefirst-post"}};
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.key);
    PageData data = CachedData(app, k.key);
    ASSERT_TRUE(data);
    EXPECT_EQ(Titles(*data, k.page.list), "Новая,Старая");
    Response r = Request(app, k.page, k.slug);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(&r.page(), data.get());
  }
  EXPECT_EQ(app.store.Reads(), filled + 7);  // every answer from the cache

  const int before = app.store.Reads();
  ASSERT_FALSE(handler::Run(FlushPages(app, admin, Refresh::kNone)));
  EXPECT_EQ(app.store.Reads(), before);
  EXPECT_FALSE(CachedData(app, kMainPageKey));
  ASSERT_FALSE(Request(app, kPages[0], "").err);
  auto late = [&]() -> boost::asio::awaitable<Error> {
    auto fresh =
        co_await RebuiltEntries(app, platform::Context(), std::chrono::steady_clock::now());
    EXPECT_TRUE(fresh.empty());
    co_return Error();
  };
  ASSERT_FALSE(handler::Run(late()));
  EXPECT_EQ(app.store.Reads(), before + 1);  // the main page's own build

  ASSERT_FALSE(Request(app, kPages[1], "algorithms").err);
  ASSERT_FALSE(Request(app, kPages[2], "first-post").err);
  app.store.broken = Error(std::string("Error 2013: Lost connection to server during query"));
  ASSERT_FALSE(handler::Run(FlushPages(app, admin)));
  EXPECT_TRUE(app.GetCacheService().Keys().empty());
}

// With a renderer (the server's), a flush's refresh keeps each page's
// answer too, rendered in slices on the loop from the data it keeps with the
// template a reader's request renders it with: the readers after the
// change are answered from those bytes and render nothing. A flush by
// anyone else meanwhile still drops everything it made.
TEST(FlushPages, KeepsEachPagesAnswerAsItsReaderWouldRenderIt) {
  FakeApp app;
  Fill(app.store);
  app.store.articles.push_back(StoredArticle("second-post", "Вторая"));
  ASSERT_FALSE(Request(app, kPages[0], "").err);
  ASSERT_FALSE(Request(app, kPages[1], "algorithms").err);
  ASSERT_FALSE(Request(app, kPages[2], "first-post").err);
  ASSERT_FALSE(Request(app, kPages[2], "second-post").err);
  app.store.previews = {Preview(2, "Новая"), Preview(1, "Старая")};
  app.store.articles[1].IsActive = false;  // hidden by the change
  auto renderer = std::make_shared<FakeRenderer>();
  FakeCtx admin("", "");
  admin.renderer = renderer;
  ASSERT_FALSE(handler::Run(FlushPages(app, admin)));
  EXPECT_FALSE(app.GetCacheService().Get("kept:articlesecond-post"));
  struct Kept {
    const PageCase& page;
    const char* slug;
    const char* key;
    const char* name;
  };
  const Kept kept[] = {{kPages[0], "", "all-preview-articles", "index in _layout"},
                       {kPages[1], "algorithms", "tagalgorithms", "tag in _layout"},
                       {kPages[2], "first-post", "articlefirst-post", "article in _layout"}};
  const int reads = app.store.Reads();
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.key);
    PageData data = CachedData(app, k.key);
    ASSERT_TRUE(data);
    EXPECT_EQ(Titles(*data, k.page.list), "Новая,Старая");
    EXPECT_EQ(renderer->TemplateOf(data.get()), k.name);
    auto answer =
        cache::CachedAs<cache::KeptPage>(app.GetCacheService(), std::string("kept:") + k.key);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->year, cache::ShownYear());
    Response r = Request(app, k.page, k.slug);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.ctx->rendered, "");  // answered from the kept bytes
    EXPECT_EQ(&r.page(), data.get());
  }
  EXPECT_EQ(app.store.Reads(), reads);

  // A flush by another request while the refresh runs (here: as it reads
  // the main page's previews) drops all of it.
  app.store.hold = [&app] {
    app.store.hold = nullptr;
    app.GetCacheService().FlushAll();
  };
  ASSERT_FALSE(handler::Run(FlushPages(app, admin)));
  EXPECT_TRUE(app.GetCacheService().Keys().empty());
}

// Long work on an event loop in slices: once a slice has run for
// kLoopSlice, every handler that was ready on the loop goes before the next
// step.
TEST(LoopSlices, EveryReadyHandlerGoesBetweenTwoSlices) {
  boost::asio::io_context io;
  std::vector<std::string> order;
  auto step = [&order](std::string name) {
    const auto until = std::chrono::steady_clock::now() + 2 * kLoopSlice;
    while (std::chrono::steady_clock::now() < until) {
    }
    order.push_back(std::move(name));
  };
  auto work = [&]() -> boost::asio::awaitable<void> {
    LoopSlices slices;
    for (int i = 0; i < 3; ++i) {
      // A handler that becomes ready during the step.
      boost::asio::post(io, [&order, i] { order.push_back("reader " + std::to_string(i)); });
      step("step " + std::to_string(i));
      co_await slices.Next();
    }
  };
  boost::asio::co_spawn(io, work(), boost::asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"step 0", "reader 0", "step 1", "reader 1", "step 2",
                                             "reader 2"}));
}

// PAGE_SIZE and the numbers of page addresses: what counts and what not.
TEST(Paging, PageSizeAndPageNumbers) {
  struct SizeCase {
    const char* text;
    std::optional<std::size_t> size;  // nothing: refused
  };
  const SizeCase sizes[] = {{"", 0},          {"1", 1},     {"20", 20}, {"1000", 1000},
                            {"0", {}},        {"1001", {}}, {"-1", {}}, {"03", {}},
                            {"2.5", {}},      {"abc", {}},  {" 5", {}}, {"10000", {}},
                            {"99999999", {}}, {"5 ", {}}};
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.text);
    env::testing::Settings env;
    env.PageSize = c.text;
    auto size = PageSizeOf(env);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) {
      EXPECT_EQ(*size, *c.size);
    } else {
      EXPECT_EQ(size.error().Text(), std::string("PAGE_SIZE \"") + c.text +
                                         "\": a whole number from 1 to 1000, or leave it empty");
    }
  }
  struct NumberCase {
    const char* text;
    std::optional<std::size_t> number;
  };
  const NumberCase numbers[] = {{"1", 1},        {"2", 2},   {"999999", 999999}, {"0", {}},
                                {"01", {}},      {"-2", {}}, {"", {}},           {"2x", {}},
                                {"1000000", {}}, {"+3", {}}, {"%32", {}}};
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PageNumber(c.text), c.number);
  }
}

// With PAGE_SIZE, a page number past the last that the kept first page
// already rules out is not found without a read; a page that exists is
// built and kept like the first.
TEST(Paging, PagesPastTheLastReadNothingOnceTheFirstIsKept) {
  FakeApp app;
  Fill(app.store);
  app.store.previews = {Preview(3, "Третья"), Preview(2, "Вторая"), Preview(1, "Первая")};
  app.env_.PageSize = "2";
  Response first = Request(app, kPages[0], "");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(Titles(first.page()), "Третья,Вторая");
  const int reads = app.store.reads;
  for (const char* number : {"3", "9", "999999"}) {
    SCOPED_TRACE(number);
    FakeCtx ctx("page", number);
    Error err = quillmere::handler::Run(MainPageNumberHandler(app)(ctx));
    EXPECT_EQ(err, platform::http::NotFound());
    EXPECT_EQ(app.store.reads, reads);
  }
  FakeCtx second("page", "2");
  ASSERT_FALSE(quillmere::handler::Run(MainPageNumberHandler(app)(second)));
  EXPECT_EQ(Titles(second.Shown()), "Первая");
  EXPECT_TRUE(CachedData(app, std::string(kPagedMainKeyPrefix) + "2"));
}

TEST(EscapeHtml, EscapesTheTextCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Тег", "Тег"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"+=` \t\n", "+=` \t\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(EscapeHtml(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace quillmere::handler
