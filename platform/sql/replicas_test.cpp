// One deadline for a context's statements, the read routing of replicas and
// DB_REPLICAS's parser. The replicas of the tests are the test server itself
// (a replica that has everything the primary has) and ports nobody answers
// on; replication itself is shown end to end (tests/e2e/test_replicas.py).

#include "platform/sql/replicas.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "platform/sql/testing/fixture.hpp"
#include "platform/sql/testing/run.hpp"

namespace platform::sql {
namespace {

using ::testing::HasSubstr;
using testing::RunSync;
using Clock = std::chrono::steady_clock;

Context Within(std::chrono::milliseconds d) { return Context().WithDeadline(Clock::now() + d); }

TEST(ContextDeadline, TheEarlierDeadlineHoldsAndCancellationStaysShared) {
  const auto soon = Clock::now() + std::chrono::seconds(1);
  const auto later = soon + std::chrono::seconds(5);
  Context base = Context::Cancellable();
  EXPECT_FALSE(base.HasDeadline());
  EXPECT_FALSE(base.ReplicaReads());
  Context c = base.WithDeadline(later).WithDeadline(soon).WithDeadline(later).WithReplicaReads();
  ASSERT_TRUE(c.HasDeadline());
  EXPECT_EQ(c.Deadline(), soon);
  EXPECT_TRUE(c.ReplicaReads());
  EXPECT_FALSE(c.WithoutReplicaReads().ReplicaReads());
  EXPECT_FALSE(base.HasDeadline());  // a value of the copy only
  base.Cancel();
  EXPECT_TRUE(c.Cancelled());
}

TEST(ReplicaList, ParsesHostPortEntries) {
  Config base{"u", "p", "primary", "3306", "blog"};
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // empty with ok: none
    bool ok;
  };
  const Case cases[] = {
      {"", {}, true},
      {"   ", {}, true},
      {"10.0.0.2:3306", {{"10.0.0.2", "3306"}}, true},
      {" a:1 , b:2 ", {{"a", "1"}, {"b", "2"}}, true},
      {"[::1]:3307", {{"::1", "3307"}}, true},
      {"a:1,", {{"a", "1"}}, true},  // a trailing comma
      {"a", {}, false},              // no port
      {"a:", {}, false},
      {":3306", {}, false},
      {"a:0", {}, false},
      {"a:65536", {}, false},
      {"a:33x", {}, false},
      {"::1:3306", {}, false},  // an IPv6 address needs brackets
      {"[::1]3306", {}, false},
      {",", {}, false},
  };
  for (const Case& c : cases) {
    auto got = ParseReplicaList(c.text, base);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_THAT(got.error().Text(), HasSubstr("DB_REPLICAS")) << c.text;
      continue;
    }
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].host, c.want[i].first) << c.text;
      EXPECT_EQ((*got)[i].port, c.want[i].second) << c.text;
      EXPECT_EQ((*got)[i].user, "u");
      EXPECT_EQ((*got)[i].password, "p");
      EXPECT_EQ((*got)[i].database, "blog");
    }
  }
}

TEST(ReplicaErrors, ConnectionFaultsAreTheOnesAnotherServerMayNotHave) {
  const auto text = [](const char* t) { return Error(std::string(t)); };
  struct Case {
    Error err;
    bool fault;
  };
  const Case cases[] = {
      {Error(), false},
      {BusyError, true},
      {DeadlineError, true},
      {CancelledError, false},  // the reader went away
      {NoRowsError, false},
      {text("Error 1146: Table 'x.tag' doesn't exist"), false},
      {text("Error 1064: You have an error in your SQL syntax"), false},
      {text("Error 1045: Access denied for user 'u'"), true},
      {text("Error 1040: Too many connections"), true},
      {text("Error 1053: Server shutdown in progress"), true},
      {text("Error 1927: Connection was killed"), true},
      {text("Error 2003: Can't connect to MySQL server"), true},
      {text("Error 2013: Lost connection to server during query"), true},
      {text("sql: Scan error on column index 0"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConnectionFault(c.err), c.fault) << c.err.Text();
}

// A port that accepts connections and never says a word, as a stopped
// server's port does.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~SilentPort() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

class DeadlineTest : public testing::ScratchDBTest {};

TEST_F(DeadlineTest, AStatementOnAKeptConnectionEndsAtTheDeadlineAndThePoolGoesOn) {
  ASSERT_TRUE(RunSync(db_->Query(Context(), "SELECT 1")));  // a connection kept
  ASSERT_EQ(db_->IdleCount(), 1u);
  auto slow = RunSync(db_->Query(Within(std::chrono::milliseconds(300)), "SELECT SLEEP(20)"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error() == DeadlineError) << slow.error().Text();
  // The cut connection is dropped, not kept; the next statement gets a new
  // one, and the thread is free for it well before SLEEP's 20 s.
  auto next = RunSync(db_->QueryRow(Within(std::chrono::seconds(5)), "SELECT ?", {Arg(7)}));
  std::int64_t v = 0;
  ASSERT_FALSE(next.Scan({&v})) << next.Err().Text();
  EXPECT_EQ(v, 7);
  EXPECT_EQ(db_->OpenedCount(), 2u);
}

TEST_F(DeadlineTest, EveryKindOfStatementEndsAtTheDeadline) {
  // A deadline already past: nothing is sent.
  Context past = Context().WithDeadline(Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(RunSync(db_->Query(past, "SELECT 1")).error() == DeadlineError);
  EXPECT_TRUE(RunSync(db_->QueryRow(past, "SELECT 1")).Err() == DeadlineError);
  EXPECT_TRUE(RunSync(db_->Exec(past, "DELETE FROM tag")).error() == DeadlineError);
  std::vector<Statement> statements;
  statements.push_back(Statement{"DELETE FROM tag", {}});
  EXPECT_TRUE(RunSync(db_->Transaction(past, std::move(statements))).error() == DeadlineError);
  EXPECT_EQ(db_->OpenedCount(), 0u);
  // One that passes while the statement runs, for a write too.
  auto exec = RunSync(db_->Exec(Within(std::chrono::milliseconds(300)), "DO SLEEP(20)"));
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error() == DeadlineError);
  EXPECT_TRUE(MayHaveChanged(exec.error()));  // it had gone out
}

TEST_F(DeadlineTest, AnswersRacingTheThreadWaitAndTheDeadlineComeOnceEach) {
  // The wait for a thread is over almost at once, while the statements
  // take a little longer: the thread-wait timer keeps firing while a
  // thread runs the statement, right when its answer comes.
  Timeouts t;
  t.thread_wait = std::chrono::milliseconds(1);
  auto db = DB::Open(scratch_->config(), t);
  ASSERT_TRUE(db);
  boost::asio::io_context io;
  int rows = 0, busy = 0, other = 0;
  for (int i = 0; i < 400; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          Context ctx = Within(std::chrono::seconds(20));
          std::vector<Arg> args;
          args.emplace_back(i % 3 == 0 ? "0.002" : "0");
          Row row = co_await (*db)->QueryRow(ctx, "SELECT SLEEP(?)", std::move(args));
          std::int64_t v = -1;
          Error err = row.Scan({&v});
          if (!err) {
            ++rows;
          } else if (err == BusyError) {
            ++busy;
          } else {
            ++other;
          }
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(rows + busy, 400);
  EXPECT_EQ(other, 0);
  EXPECT_GT(rows, 0);
}

TEST_F(DeadlineTest, AServerThatNeverGreetsHoldsAConnectOnlyTillTheDeadline) {
  SilentPort silent;
  Config c = scratch_->config();
  c.port = silent.port();
  auto db = DB::Open(c);
  ASSERT_TRUE(db);
  // Without a deadline the connect would wait its 5 s.
  auto rows = RunSync((*db)->Query(Within(std::chrono::milliseconds(200)), "SELECT 1"));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error() == DeadlineError) << rows.error().Text();
}

class ReplicasTest : public testing::ScratchDBTest {
 protected:
  // `replicas` of `primary` (the test server when null), checked every
  // 50 ms, each allowed `max_lag`.
  std::shared_ptr<Replicas> Open(
      std::vector<Config> replicas, std::shared_ptr<DB> primary = nullptr,
      std::chrono::milliseconds max_lag = std::chrono::milliseconds(500)) {
    ReplicaOptions options;
    options.max_lag = max_lag;
    options.check_interval = std::chrono::milliseconds(50);
    auto r = Replicas::Open(primary ? primary : db_, std::move(replicas), Timeouts{}, options);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }

  // Waits (at most 10 s) until the replica `i` is in use or not.
  bool Becomes(const Replicas& r, std::size_t i, bool in_use) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (r.Status()[i].in_use == in_use) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ReplicasTest, ReadsThatMayGoToAReplicaGoThereAndEverythingElseToThePrimary) {
  // The test server is its own replica (it has applied every position it
  // has), beside one that refuses connections.
  Config dead = scratch_->config();
  {
    SilentPort gone;  // bound and closed again: refuses
    dead.port = gone.port();
  }
  auto replicas = Open({scratch_->config(), dead});
  ASSERT_TRUE(replicas);
  ASSERT_TRUE(Becomes(*replicas, 0, true));
  EXPECT_FALSE(replicas->Status()[1].in_use);
  // Each is checked on its own: the refusal may come a little later.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (replicas->Status()[1].error.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(replicas->Status()[1].error, "");

  for (int i = 0; i < 4; ++i) {
    auto rows = RunSync(db_->Query(Context().WithReplicaReads(), "SELECT ?", {Arg(i)}));
    ASSERT_TRUE(rows) << rows.error().Text();
    Row row = RunSync(db_->QueryRow(Context().WithReplicaReads(), "SELECT 1"));
    EXPECT_FALSE(row.Err());
  }
  EXPECT_EQ(replicas->Status()[0].reads, 8u);
  EXPECT_EQ(replicas->Status()[1].reads, 0u);
  // Plain reads and writes stay on the primary.
  ASSERT_TRUE(RunSync(db_->Query(Context(), "SELECT 1")));
  ASSERT_TRUE(RunSync(db_->Exec(Context().WithReplicaReads(), "DELETE FROM tag WHERE id = 0")));
  EXPECT_EQ(replicas->Status()[0].reads, 8u);
}

TEST_F(ReplicasTest, AReplicaThatFailsAReadIsLeftOutAndThePrimaryAnswers) {
  SilentPort silent;
  Config hung = scratch_->config();
  hung.port = silent.port();
  auto replicas = Open({hung});
  ASSERT_TRUE(replicas);
  // Never in use: a server that never greets does not pass a check.
  auto rows = RunSync(db_->Query(Context().WithReplicaReads(), "SELECT 5"));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_FALSE(replicas->Status()[0].in_use);
}

TEST_F(ReplicasTest, OpenNamesTheReplicaOfABadPort) {
  Config bad = scratch_->config();
  bad.port = "x";
  auto r = Replicas::Open(db_, {bad}, Timeouts{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("replica "));
}

// A check that waits on a primary that does not answer, and fails, after a
// position was required meanwhile (read from the primary, so it answered
// then) does not mark the primary down again: reads go by that position
// (to the primary until a replica has applied it), not to a replica that
// has not applied it. The next check, begun after the position, may.
TEST_F(ReplicasTest, ACheckThatFailedBeforeAPositionWasRequiredLeavesThePrimaryUp) {
  SilentPort silent;
  Config hung = scratch_->config();
  hung.port = silent.port();
  auto primary = DB::Open(hung);
  ASSERT_TRUE(primary);
  // A check of the primary waits 3 s (the lag allowed and 2 s).
  auto replicas = Open({scratch_->config()}, *primary, std::chrono::milliseconds(1000));
  ASSERT_TRUE(replicas);
  const auto read = [&] {
    return RunSync(
        (*primary)->Query(Within(std::chrono::milliseconds(300)).WithReplicaReads(), "SELECT 1"));
  };
  // The first check finds the primary silent: reads go to the replica.
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (!read() && Clock::now() < until) {
  }
  ASSERT_TRUE(read());
  // The second check is waiting on the primary when a position comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto required = Clock::now();
  replicas->Require("0-1-999999999");
  // That check fails about 2.5 s later and the next one 3 s after it:
  // between them the position holds.
  std::this_thread::sleep_until(required + std::chrono::milliseconds(4000));
  auto rows = read();
  ASSERT_FALSE(rows) << "read from a replica that has not applied the position";
  EXPECT_TRUE(rows.error() == DeadlineError) << rows.error().Text();
}

}  // namespace
}  // namespace platform::sql
