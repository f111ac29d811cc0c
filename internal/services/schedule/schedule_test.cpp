#include "internal/services/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "internal/helpers/datetime.hpp"
#include "internal/services/cache/cache.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/testing/fixture.hpp"

namespace quillmere::schedule {
namespace {

using namespace std::chrono_literals;

class ScheduleTest : public platform::sql::testing::ScratchDBTest {
 protected:
  // The local time `seconds` from now, as the store writes it.
  static std::string In(int seconds) { return helpers::LocalNow(seconds); }

  // Waits (bounded) for the cache's generation to move from `from`.
  static bool Flushed(const interfaces::ICache& cache, interfaces::ICache::Gen from) {
    for (int i = 0; i < 1000 && cache.Generation() == from; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return cache.Generation() != from;
  }

  void Add(int id, const std::string& when, bool active) {
    ASSERT_FALSE(
        scratch_->Exec("INSERT INTO article (id, url, publish_time, title, text, "
                       "is_active) VALUES (" +
                       std::to_string(id) + ", 'a" + std::to_string(id) + "', '" + when +
                       "', 't', 'x', " + (active ? "1" : "0") + ");"));
  }
};

// The cache is emptied once the time has come, with nothing else happening:
// no request, no write; a draft's time and a past time are not waited for.
TEST_F(ScheduleTest, FlushesWhenTheNextTimeComes) {
  Add(1, In(-60), true);
  Add(2, In(1), false);
  const std::string due = In(2);
  Add(3, due, true);
  auto cache = cache::Init();
  const auto before = cache->Generation();
  auto watcher = Start(*db_, *cache, 5000ms);
  ASSERT_TRUE(Flushed(*cache, before)) << "no flush within 10 s";
  EXPECT_GE(helpers::LocalNow(), due);
}

// A time set after the watcher read the store is seen at once when it is
// asked to read again, long before its next read of its own.
TEST_F(ScheduleTest, RescheduleReadsANewTimeAtOnce) {
  Add(1, In(1), true);
  auto cache = cache::Init();
  auto watcher = Start(*db_, *cache, 60000ms);
  const auto first = cache->Generation();
  ASSERT_TRUE(Flushed(*cache, first));  // the watcher has read the store
  const auto second = cache->Generation();
  Add(2, In(1), true);
  watcher->Reschedule();
  EXPECT_TRUE(Flushed(*cache, second)) << "no flush within 10 s";
}

// A time written after the watcher's last read that has already come when it
// reads again (set a moment ahead, or the read late on a busy machine) is
// flushed for at that read: it is not after the read's own time, and it is
// not lost.
TEST_F(ScheduleTest, ATimeThatCameBeforeTheNextReadIsFlushedForThen) {
  Add(1, In(1), true);
  auto cache = cache::Init();
  auto watcher = Start(*db_, *cache, 60000ms);
  const auto first = cache->Generation();
  ASSERT_TRUE(Flushed(*cache, first));  // read, flushed, read again: 60 s to wait
  const std::string due = In(1);
  Add(2, due, true);
  for (int i = 0; i < 300 && helpers::LocalNow() < due; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(helpers::LocalNow(), due);
  const auto second = cache->Generation();
  watcher->Reschedule();
  EXPECT_TRUE(Flushed(*cache, second)) << "no flush within 10 s";
}

}  // namespace
}  // namespace quillmere::schedule
