#include "internal/services/cache/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/services/cache/flight.hpp"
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

// Who boards which flight: a miss joins the key's flight when it began at
// the miss's generation or later, and otherwise takes the key; only the
// key's own flight leaves it.
TEST(Cache, AMissJoinsTheKeysFlightOfItsGenerationOrLater) {
  using Flight = interfaces::ICache::Flight;
  auto c = Init();
  auto first = std::make_shared<Flight>(1);
  EXPECT_EQ(c->Board("main", first), nullptr);
  EXPECT_EQ(c->Board("main", std::make_shared<Flight>(1)), first);   // same generation
  EXPECT_EQ(c->Board("main", std::make_shared<Flight>(0)), first);   // an earlier one
  EXPECT_EQ(c->Board("tag", std::make_shared<Flight>(1)), nullptr);  // keys are apart
  auto later = std::make_shared<Flight>(2);  // after a flush: the key is its own
  EXPECT_EQ(c->Board("main", later), nullptr);
  c->Leave("main", first);  // no longer the key's flight: nothing changes
  EXPECT_EQ(c->Board("main", std::make_shared<Flight>(2)), later);
  c->Leave("main", later);
  auto next = std::make_shared<Flight>(2);
  EXPECT_EQ(c->Board("main", next), nullptr);
}

// A flight lands once; its waiters are woken then, except one that forgot
// its waker, and a late one is told it has landed already.
TEST(Cache, AFlightLandsOnceAndWakesItsWaiters) {
  interfaces::ICache::Flight f(0);
  int woken = 0;
  EXPECT_NE(f.OnLanded([&] { ++woken; }), 0u);
  auto gone = f.OnLanded([&] { woken += 100; });
  EXPECT_NE(f.OnLanded([&] { ++woken; }), 0u);
  f.Forget(gone);
  EXPECT_FALSE(f.Landed());
  f.Land(Page("built"), platform::Error());
  f.Land(std::any(), platform::Error(std::string("later")));
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(f.Landed());
  EXPECT_FALSE(f.error());
  EXPECT_EQ(std::any_cast<PageData>(f.value())->at("pageTitle").as_text(), "built");
  EXPECT_EQ(f.OnLanded([&] { ++woken; }), 0u);
  EXPECT_EQ(woken, 2);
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

// A builder notes the generation, some flushes happen, then it stores: the
// value is kept exactly when no flush came after the note.
TEST(CacheGeneration, StoredOnlyWithoutAFlushSinceTheNote) {
  struct Case {
    int flushes_before_note;
    int flushes_after_note;
    bool stored;
  };
  const Case cases[] = {
      {0, 0, true}, {1, 0, true}, {3, 0, true}, {0, 1, false}, {2, 1, false}, {0, 3, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "flushes before the note " << tc.flushes_before_note
                                    << ", after it " << tc.flushes_after_note);
    auto c = Init();
    for (int i = 0; i < tc.flushes_before_note; ++i) c->FlushAll();
    interfaces::ICache::Gen gen = c->Generation();
    for (int i = 0; i < tc.flushes_after_note; ++i) c->FlushAll();
    EXPECT_EQ(c->SetIfGeneration("tagalgorithms", Page("built"), gen), tc.stored);
    PageData got = Fetch(*c, "tagalgorithms");
    EXPECT_EQ(got != nullptr, tc.stored);
    if (got) {
      EXPECT_EQ(got->at("pageTitle").as_text(), "built");
    }
  }
}

// A flush that keeps fresh entries: they replace everything that was there
// when no other flush came since the note, and the cache is left empty when
// one did; the generation advances by one either way.
TEST(CacheGeneration, AFlushKeepsFreshEntriesOnlyWithoutAnotherFlushSinceTheNote) {
  for (int flushes_after_note : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "flushes after the note " << flushes_after_note);
    auto c = Init();
    c->Set("main", Page("old main"));
    c->Set("tagalgorithms", Page("old tag"));
    interfaces::ICache::Gen gen = c->Generation();
    for (int i = 0; i < flushes_after_note; ++i) c->FlushAll();
    const interfaces::ICache::Gen before = c->Generation();
    interfaces::ICache::Entries fresh;
    fresh.emplace_back("main", Page("new main"));
    const bool kept = flushes_after_note == 0;
    EXPECT_EQ(c->FlushAllKeeping(std::move(fresh), gen), kept);
    EXPECT_EQ(c->Generation(), before + 1);
    EXPECT_FALSE(c->Get("tagalgorithms"));
    PageData main = Fetch(*c, "main");
    EXPECT_EQ(main != nullptr, kept);
    if (main) {
      EXPECT_EQ(main->at("pageTitle").as_text(), "new main");
    }
    // A builder that noted the generation before this flush stores nothing.
    EXPECT_FALSE(c->SetIfGeneration("main", Page("late"), gen));
  }
}

TEST(CacheGeneration, EachFlushAdvancesItByOneEvenWhenEmpty) {
  auto c = Init();
  interfaces::ICache::Gen start = c->Generation();
  c->FlushAll();
  EXPECT_EQ(c->Generation(), start + 1);
  c->Set("main", Page("main"));
  c->FlushAll();
  c->FlushAll();
  EXPECT_EQ(c->Generation(), start + 3);
}

TEST(CacheGeneration, ReadsAndStoresLeaveItAlone) {
  auto c = Init();
  interfaces::ICache::Gen gen = c->Generation();
  c->Set("main", Page("main"));
  EXPECT_TRUE(c->SetIfGeneration("tag1", Page("tag1"), gen));
  EXPECT_FALSE(c->SetIfGeneration("tag2", Page("tag2"), gen + 1));
  c->Get("main");
  EXPECT_EQ(c->Generation(), gen);
}

// A generation that has not come yet is not the current one either.
TEST(CacheGeneration, AFutureGenerationStoresNothing) {
  auto c = Init();
  EXPECT_FALSE(c->SetIfGeneration("main", Page("main"), c->Generation() + 1));
  EXPECT_FALSE(c->Get("main"));
}

TEST(CacheGeneration, ACurrentStoreReplacesTheEntryLikeSet) {
  auto c = Init();
  c->Set("main", Page("first"));
  EXPECT_TRUE(c->SetIfGeneration("main", Page("second"), c->Generation()));
  EXPECT_EQ(Fetch(*c, "main")->at("pageTitle").as_text(), "second");
}

// A late builder neither stores nor disturbs what a current one stored.
TEST(CacheGeneration, ALateStoreLeavesTheCurrentEntry) {
  auto c = Init();
  interfaces::ICache::Gen old_gen = c->Generation();
  c->FlushAll();
  ASSERT_TRUE(c->SetIfGeneration("main", Page("new rows"), c->Generation()));
  EXPECT_FALSE(c->SetIfGeneration("main", Page("old rows"), old_gen));
  EXPECT_EQ(Fetch(*c, "main")->at("pageTitle").as_text(), "new rows");
}

// Set keeps its old meaning: it stores whatever flushes happened.
TEST(CacheGeneration, PlainSetIgnoresIt) {
  auto c = Init();
  c->FlushAll();
  c->Set("main", Page("main"));
  EXPECT_TRUE(Fetch(*c, "main"));
}

// Builders note, build and store while another thread flushes: an entry ever
// seen belongs to the generation current at the time it was seen, so nothing
// built before a flush is found after it.
TEST(CacheGeneration, NothingBuiltBeforeAFlushIsFoundAfterIt) {
  using Gen = interfaces::ICache::Gen;
  auto c = Init();
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> threads;
  for (int b = 0; b < 4; ++b) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        Gen before = c->Generation();
        interfaces::ICache::Value v = c->Get("tag1");
        Gen after = c->Generation();
        if (v) {
          Gen built = std::any_cast<Gen>(*v);
          if (built < before || built > after) stale = true;
          ++seen;
        } else {
          c->SetIfGeneration("tag1", before, before);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3000; ++i) {
      c->FlushAll();
      std::this_thread::yield();
    }
    stop = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stale.load());
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace quillmere::cache
