/*
 * Drives alertWindows with a hand-moved clock, so windows end at exact seconds and no test sleeps.
 * The first test runs tables of timed steps, each on a fresh object; the others check a burst of
 * equal alerts, the cap on open windows and the wording of the summary.
 */
#include "internal/services/alertmail/alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::alertmail {
namespace {

using std::chrono::seconds;
using Clock = alertWindows::Clock;
using Verdict = alertWindows::Verdict;
using Summary = alertWindows::Summary;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now{};
  // The returned function reads now through this, so the clock must outlive the alertWindows that
  // holds it and must not be moved or copied in its place.
  alertWindows::Now Fn() {
    return [this] { return now; };
  }
};

// One step of a case: at `at` seconds, either an alert and the verdict it
// gets, or (code 0) a call of Expire and the summaries it hands out.
struct Step {
  int at;
  int code;
  std::string text;
  // Ignored in steps with code 0, just as summaries is ignored in alert steps; an alert step
  // therefore can't check what Admit closed, and a later Expire step has to.
  Verdict verdict = Verdict::kSend;
  std::vector<Summary> summaries = {};
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(AlertWindows, CollapsesRepeatsOfOneCodeAndTextWithinTheWindow) {
  const std::string db = "Error 2013: Lost connection";
  // Times within a case must not go backwards. A window includes its start but not its end: in the
  // third case the alert at 60 closes the window opened at 0 and opens one lasting to 120, so
  // Expire at 60 returns just the old window's one repeat. In the fifth, "a" ends at 60 and "b" at
  // 70, so Expire at 65 finds "a" alone.
  const std::vector<Case> cases = {
      {"a lone alert is sent and leaves no summary",
       {{0, 500, db, Verdict::kSend}, {60, 0, "", Verdict::kSend, {}}}},
      {"repeats are counted and summed up when the window ends",
       {{0, 500, db, Verdict::kSend},
        {1, 500, db, Verdict::kRepeat},
        {59, 500, db, Verdict::kRepeat},
        {59, 0, "", Verdict::kSend, {}},
        {60, 0, "", Verdict::kSend, {{500, db, 2}}},
        {61, 0, "", Verdict::kSend, {}}}},
      {"the window starts at the first alert, not at a repeat",
       {{0, 405, "Method Not Allowed", Verdict::kSend},
        {30, 405, "Method Not Allowed", Verdict::kRepeat},
        {60, 405, "Method Not Allowed", Verdict::kSend},
        {60, 0, "", Verdict::kSend, {{405, "Method Not Allowed", 1}}}}},
      {"a different code or text is a different alert",
       {{0, 500, db, Verdict::kSend},
        {0, 431, db, Verdict::kSend},
        {0, 500, db + ".", Verdict::kSend},
        {1, 431, db, Verdict::kRepeat},
        {60, 0, "", Verdict::kSend, {{431, db, 1}}}}},
      {"windows end in the order they opened",
       {{0, 500, "a", Verdict::kSend},
        {10, 500, "b", Verdict::kSend},
        {20, 500, "b", Verdict::kRepeat},
        {20, 500, "a", Verdict::kRepeat},
        {20, 500, "a", Verdict::kRepeat},
        {65, 0, "", Verdict::kSend, {{500, "a", 2}}},
        {70, 0, "", Verdict::kSend, {{500, "b", 1}}}}},
      {"an alert after its window ended opens a new one; the old summary is kept",
       {{0, 500, db, Verdict::kSend},
        {1, 500, db, Verdict::kRepeat},
        {61, 500, db, Verdict::kSend},
        {61, 0, "", Verdict::kSend, {{500, db, 1}}},
        {62, 500, db, Verdict::kRepeat},
        {121, 0, "", Verdict::kSend, {{500, db, 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    alertWindows w(seconds(60), 16, clock.Fn());
    for (const Step& s : c.steps) {
      clock.now = Clock::time_point{} + seconds(s.at);
      if (s.code == 0) {
        // Compares whole vectors, so the order of the summaries counts as well as their content.
        EXPECT_EQ(w.Expire(), s.summaries) << "at " << s.at;
      } else {
        EXPECT_EQ(w.Admit(s.code, s.text), s.verdict) << "at " << s.at << " " << s.text;
      }
    }
  }
}

TEST(AlertWindows, HundredFailuresGiveOneMailAndOneSummary) {
  FakeClock clock;
  alertWindows w(seconds(60), 16, clock.Fn());
  int sent = 0;
  // The clock stands still here: the first call opens the window and the other 99 are repeats.
  for (int i = 0; i < 100; ++i) {
    if (w.Admit(500, "Error 1046: No database selected") == Verdict::kSend) ++sent;
  }
  EXPECT_EQ(sent, 1);
  ASSERT_TRUE(w.NextEnd());
  EXPECT_EQ(*w.NextEnd(), Clock::time_point{} + seconds(60));
  // Lands exactly on the end of the window, which is enough to close it.
  clock.now += seconds(60);
  std::vector<Summary> due = w.Expire();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].repeats, 99u);
  EXPECT_EQ(SummaryText(due[0], seconds(60)),
            "Код: 500\r\nТекст: Error 1046: No database selected\r\nПовторов за 60 с: 99");
  EXPECT_FALSE(w.NextEnd());
  EXPECT_EQ(w.OpenWindows(), 0u);
}

TEST(AlertWindows, BeyondTheCapNewAlertsAreCountedNotSent) {
  FakeClock clock;
  alertWindows w(seconds(60), 3, clock.Fn());
  // Three different texts fill the cap of 3, so "d" and "e" find no room while "a" still has its
  // window.
  for (std::string t : {"a", "b", "c"}) EXPECT_EQ(w.Admit(500, t), Verdict::kSend);
  EXPECT_EQ(w.Admit(500, "d"), Verdict::kRefused);
  EXPECT_EQ(w.Admit(500, "e"), Verdict::kRefused);
  EXPECT_EQ(w.Admit(500, "a"), Verdict::kRepeat);  // open windows still count
  EXPECT_EQ(w.OpenWindows(), 3u);
  EXPECT_EQ(w.TakeRefused(), 2u);
  // Reading the count also clears it.
  EXPECT_EQ(w.TakeRefused(), 0u);
  clock.now += seconds(60);
  // Admit closes the three ended windows before it looks at the cap. Of these just "a" had a
  // repeat, so the Expire below returns one summary, and the new window of "d" stays open.
  EXPECT_EQ(w.Admit(500, "d"), Verdict::kSend);  // room again once they ended
  EXPECT_EQ(w.Expire(), (std::vector<Summary>{{500, "a", 1}}));
}

TEST(AlertWindows, SummaryTextNamesTheWindowInWholeSeconds) {
  Summary s{405, "Method Not Allowed", 7};
  EXPECT_EQ(SummaryText(s, seconds(60)),
            "Код: 405\r\nТекст: Method Not Allowed\r\nПовторов за 60 с: 7");
  // A part of a second counts as a whole one: (1500 + 999) / 1000 is 2.
  EXPECT_EQ(SummaryText(s, std::chrono::milliseconds(1500)),
            "Код: 405\r\nТекст: Method Not Allowed\r\nПовторов за 2 с: 7");
}

}  // namespace
}  // namespace quillmere::alertmail
