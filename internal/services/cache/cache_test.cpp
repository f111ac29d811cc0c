#include "internal/services/cache/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/view/value.hpp"

namespace quillmere::cache {
namespace {

using PageData = std::shared_ptr<const platform::view::Map>;

PageData Page(std::string title) {
  return std::make_shared<const platform::view::Map>(
      platform::view::Map{{"pageTitle", platform::view::Value(std::move(title))}});
}

PageData Fetch(const interfaces::ICache& c, std::string_view key) {
  auto v = c.Get(key);
  if (!v) return nullptr;
  return std::any_cast<PageData>(*v);
}

TEST(Cache, NewCacheFindsNothing) {
  auto c = Init();
  EXPECT_FALSE(c->Get("main"));
  EXPECT_FALSE(c->Get(""));
}

TEST(Cache, StoredValueIsSharedNotCopied) {
  auto c = Init();
  PageData page = Page("Главная");
  c->Set("main", page);
  PageData got = Fetch(*c, "main");
  EXPECT_EQ(got.get(), page.get());
  EXPECT_EQ(got->at("pageTitle").as_text(), "Главная");
}

TEST(Cache, SecondSetUnderOneKeyWins) {
  auto c = Init();
  c->Set("tagalgorithms", Page("first"));
  c->Set("tagalgorithms", Page("second"));
  EXPECT_EQ(Fetch(*c, "tagalgorithms")->at("pageTitle").as_text(), "second");
}

TEST(Cache, EmptyKeyIsAKey) {
  auto c = Init();
  c->Set("", Page("empty"));
  ASSERT_TRUE(Fetch(*c, ""));
  EXPECT_FALSE(c->Get("main"));
}

TEST(Cache, FlushDropsEveryKeyButHeldValuesStayValid) {
  auto c = Init();
  c->Set("main", Page("main"));
  c->Set("article1", Page("article"));
  PageData held = Fetch(*c, "main");
  std::weak_ptr<const platform::view::Map> watch = held;
  c->FlushAll();
  EXPECT_FALSE(c->Get("main"));
  EXPECT_FALSE(c->Get("article1"));
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(held->at("pageTitle").as_text(), "main");
  held.reset();
  EXPECT_TRUE(watch.expired());  // nothing else kept it
  c->Set("main", Page("rebuilt"));
  EXPECT_EQ(Fetch(*c, "main")->at("pageTitle").as_text(), "rebuilt");
}

TEST(Cache, FlushOnEmptyCacheIsHarmless) {
  auto c = Init();
  c->FlushAll();
  c->FlushAll();
  EXPECT_FALSE(c->Get("main"));
}

// Readers, writers and flushes at once: every value a reader gets is whole.
TEST(Cache, ParallelReadersWritersAndFlushes) {
  auto c = Init();
  std::atomic<bool> stop{false};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (std::string key : {"main", "tag1", "tag2"}) c->Set(key, Page(key));
  // Readers and the writer each do a bounded amount of work, so the test ends
  // however the lock shares the machine's cores between them.
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        for (std::string key : {"main", "tag1", "tag2"}) {
          if (PageData p = Fetch(*c, key)) {
            if (p->at("pageTitle").as_text() != key) std::abort();
            ++hits;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      for (std::string key : {"main", "tag1", "tag2"}) c->Set(key, Page(key));
      if (i % 7 == 0) c->FlushAll();
    }
    stop = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace quillmere::cache
