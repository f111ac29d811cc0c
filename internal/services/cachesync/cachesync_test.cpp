/*
 * Checks the database-backed cache synchronisation against a real scratch database. The fixture
 * turns it on with "db", and each test calls Init, which reads the generation once and starts the
 * polling thread. Two syncs over one database stand in for two instances: one publishes, and the
 * other's poll has to empty its own cache. The remaining tests cover the settings that give no
 * sync, a start that fails, and destruction while a read is blocked by a table lock.
 */
#include "internal/services/cachesync/cachesync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/services/cache/cache.hpp"
#include "internal/services/env/testing/settings.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/testing/fixture.hpp"
#include "platform/sql/testing/run.hpp"

namespace quillmere::cachesync {
namespace {

namespace sql = platform::sql;
using namespace std::chrono_literals;

class CacheSyncTest : public sql::testing::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // tested for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_.CacheSync = "db";
  }

  // Waits (bounded) until `done` holds.
  template <class F>
  static bool Eventually(F done) {
    // At most 300 sleeps of 10 ms, about 3 seconds. The condition is tested once more after the
    // loop, so one that comes true during the last sleep still counts.
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  env::testing::Settings settings_;
};

TEST_F(CacheSyncTest, OffUnlessAskedForAndUnknownValuesFail) {
  auto cache = cache::Init();
  // Two spaces are trimmed to nothing and so count as off. In all three cases the result is a
  // success that holds a null pointer, hence the two separate checks.
  for (std::string off : {"", "off", "  "}) {
    settings_.CacheSync = off;
    auto sync = Init(settings_, *db_, *cache);
    ASSERT_TRUE(sync) << sync.error().Text();
    EXPECT_EQ(*sync, nullptr) << off;
  }
  settings_.CacheSync = "redis";
  auto sync = Init(settings_, *db_, *cache);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Text(), "CACHE_SYNC \"redis\": use db, or leave it empty");
}

TEST_F(CacheSyncTest, AMissingTableFailsTheStartNamingIt) {
  ASSERT_FALSE(scratch_->Exec("DROP TABLE cache_generation;"));
  auto cache = cache::Init();
  auto sync = Init(settings_, *db_, *cache);
  ASSERT_FALSE(sync);
  EXPECT_TRUE(sync.error().Text().starts_with("cache_generation: Error 1146: "))
      << sync.error().Text();
}

TEST_F(CacheSyncTest, APublishEmptiesTheOtherInstancesCaches) {
  auto mine = cache::Init();
  auto theirs = cache::Init();
  // Polling every 20 ms instead of every second lets the 100 ms pause below span several reads.
  auto me = Init(settings_, *db_, *mine, 20ms);
  auto other = Init(settings_, *db_, *theirs, 20ms);
  ASSERT_TRUE(me && other);
  theirs->Set("page", 1);
  std::this_thread::sleep_for(100ms);  // several reads without a change flush nothing
  EXPECT_NE(theirs->Get("page"), nullptr);

  platform::Error err = sql::testing::RunSync((*me)->Publish(platform::Context()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(Eventually([&] { return theirs->Get("page") == nullptr; }));
  // The increment took the existing row from 0 to 1; an insert would have left a time in
  // microseconds instead.
  EXPECT_EQ(*scratch_->Value("SELECT generation FROM cache_generation WHERE id = 1"), "1");

  // An emptied table is filled again by the next change.
  ASSERT_FALSE(scratch_->Exec("DELETE FROM cache_generation;"));
  theirs->Set("page", 2);
  err = sql::testing::RunSync((*me)->Publish(platform::Context()));
  ASSERT_FALSE(err) << err.Text();
  // With the row gone, the insert branch stores the current time in microseconds, which is above
  // 10^15, far from any count reached from 0.
  EXPECT_GT(std::stoll(*scratch_->Value("SELECT generation FROM cache_generation WHERE id = 1")),
            1'000'000'000'000'000LL);
  EXPECT_TRUE(Eventually([&] { return theirs->Get("page") == nullptr; }));
}

TEST_F(CacheSyncTest, DroppedWhileAReadWaitsItWaitsForTheRead) {
  auto cache = cache::Init();
  auto sync = Init(settings_, *db_, *cache, 1ms);
  ASSERT_TRUE(sync) << sync.error().Text();
  auto lock = sql::testing::HeldSession::Open(sql::testing::FromEnv()->socket, scratch_->name(),
                                              "LOCK TABLES cache_generation WRITE");
  ASSERT_TRUE(lock) << lock.error().Text();
  std::this_thread::sleep_for(50ms);  // a read now waits for the lock
  std::atomic<bool> dropped{false};
  // The reset blocks in the destructor's join until the read returns, so it needs its own thread:
  // this one must stay free to release the lock.
  std::thread dropper([&] {
    sync->reset();
    dropped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dropped) << "the task ended with its read still on its way";
  // The read ends and comes back to the task's loop, which must still be
  // there (the address sanitizer would stop the test here otherwise).
  ASSERT_FALSE((*lock)->Run("UNLOCK TABLES"));
  dropper.join();
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace quillmere::cachesync
