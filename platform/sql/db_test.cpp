/*
 * Checks the MariaDB pool against a real server: login, the text and prepared protocols, column
 * conversion, error numbers, reuse and replacement of connections, cancellation and time limits.
 * The fixture finds the server through the environment, gives each test a scratch database and an
 * unused pool on it, and runs the pool's coroutines to their end with RunSync; the DBErrors and
 * DBTimeouts tests need no database server. Many tests loop over an empty and a one-element
 * argument list, because that alone decides between a text query and a prepared statement. Tests
 * that kill or stop a whole server start a PrivateServer, and a stopped one must be continued
 * before its results are checked.
 */
#include "platform/sql/db.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sql/testing/run.hpp"
#include "platform/sql/testing/scratch.hpp"

namespace platform::sql {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::RunSync;
using ::testing::StartsWith;

// Shared set-up for the tests that need a server. A skip or a failed ASSERT in SetUp keeps the
// test body from running, so the bodies use `scratch_` and `db_` without checking them.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::FromEnv();
    if (!server) GTEST_SKIP() << "QM_TEST_DB_SOCKET is not set: no test database server";
    server_ = *server;
    auto scratch = testing::ScratchDB::Create(server_);
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    // Open makes no connection, so each test starts with both connection counters at zero and can
    // check exact counts.
    auto db = DB::Open(scratch_->config());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  // Blocks until the statement has ended. Statements made through these helpers run one after
  // another, which is why tests that use only them can expect a single connection.
  Result<Rows> Query(std::string_view sql, std::vector<Arg> args = {}) {
    return RunSync(db_->Query(Context(), sql, std::move(args)));
  }
  // A failed query is not visible here as it is with Query: the Row carries the error and hands it
  // out at Scan.
  Row QueryRow(std::string_view sql, std::vector<Arg> args = {}) {
    return RunSync(db_->QueryRow(Context(), sql, std::move(args)));
  }
  Result<ExecResult> Exec(std::string_view sql, std::vector<Arg> args = {}) {
    return RunSync(db_->Exec(Context(), sql, std::move(args)));
  }

  // The order matters on teardown: members are destroyed last to first, so the fixture lets go of
  // its pool before the scratch database goes.
  testing::Server server_;
  std::unique_ptr<testing::ScratchDB> scratch_;
  std::shared_ptr<DB> db_;
};

TEST_F(DBTest, PingOpensOneConnectionAndKeepsItIdle) {
  // Proves that Open alone connects to nothing.
  EXPECT_EQ(db_->IdleCount(), 0u);
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below. The
  // second Ping is evaluated only if the assertion has already failed, so it does not disturb the
  // counts that follow.
  ASSERT_FALSE(db_->Ping()) << db_->Ping().Text();
  EXPECT_EQ(db_->OpenedCount(), 1u);
  EXPECT_EQ(db_->IdleCount(), 1u);
  // The first statement reuses the pinged connection.
  auto rows = Query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(db_->OpenedCount(), 1u);
}

TEST_F(DBTest, LoginRefusedCarriesTheServerError) {
  Config c = scratch_->config();
  c.password += "-wrong";
  auto db = DB::Open(c);
  // Bad credentials do not fail Open, which only checks the settings; the refusal can show first
  // at Ping.
  ASSERT_TRUE(db);
  Error err = (*db)->Ping();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Error 1045: Access denied for user"));
  // A connection whose login was refused must not end up among the idle ones.
  EXPECT_EQ((*db)->IdleCount(), 0u);
}

// A statement's refusal by the server carries its number, whichever protocol
// ran it; the client's own errors and this layer's other errors carry none.
TEST_F(DBTest, ServerErrorNumberOfAStatementsRefusal) {
  // The row 'a' is put in first, so both inserts below collide with the UNIQUE index, one as text
  // and one as a prepared statement.
  ASSERT_FALSE(
      scratch_->Exec("CREATE TABLE u (k VARCHAR(10) UNIQUE); INSERT INTO u VALUES ('a');"));
  auto text = Exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(text);
  EXPECT_EQ(ServerErrorNumber(text.error()), kDuplicateEntry);
  auto prepared = Exec("INSERT INTO u VALUES (?)", {Arg("a")});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(ServerErrorNumber(prepared.error()), kDuplicateEntry);
  auto missing = Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ServerErrorNumber(missing.error()), 1146u);  // ER_NO_SUCH_TABLE

  // Each of these must give 0 for its own reason: no error, errors of this layer, 2013 because it
  // lies in the client's range 2000 to 2999, and a text that starts like a server error but lacks
  // the colon after the number.
  const Error none[] = {Error(),
                        NoRowsError,
                        CancelledError,
                        Error(std::string("Error 2013: Lost connection to server during query")),
                        Error(std::string("Error 1062 without its colon")),
                        Error(std::string("sql: expected 2 arguments, got 1"))};
  for (const Error& err : none) EXPECT_EQ(ServerErrorNumber(err), 0u) << err.Text();
}

TEST(DBErrors, MayHaveChangedOnlyWhenTheStatementMayHaveRun) {
  struct Case {
    Error err;
    bool may;
  };
  // An error built from text alone is enough here, because the classification works from the
  // number read back out of the text.
  const auto text = [](const char* t) { return Error(std::string(t)); };
  // The number decides. 1062 and 1644 lie outside the client's range, so the server refused the
  // statement and nothing changed. 2002, 2003, 2005 and 2006 mean that it was not sent. 2013 and
  // 2027 are client errors too, but may come after sending. A text with no readable number counts
  // as "may have changed", the cautious answer.
  const Case cases[] = {
      {Error(), false},
      {BusyError, false},                                            // never sent
      {CancelledError, false},                                       // never sent
      {text("Error 1062: Duplicate entry 'a' for key 'k'"), false},  // refused
      {text("Error 1644: refused"), false},                          // a trigger's SIGNAL
      {text("Error 2002: Can't connect to server on '127.0.0.1'"), false},
      {text("Error 2003: Can't connect to MySQL server"), false},
      {text("Error 2005: Unknown server host 'x'"), false},
      {text("Error 2006: Server has gone away"), false},  // the request was not sent
      {text("Error 2013: Lost connection to server during query"), true},  // the answer lost
      {text("Error 2027: Malformed packet"), true},
      {text("sql: result too large"), true},
      {text("Error 1062 without its colon"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(MayHaveChanged(c.err), c.may) << c.err.Text();
}

TEST_F(DBTest, UnreachableServerFailsThePing) {
  // A port that nothing listens on: bind one, keep it closed for listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at zero, so bind takes a free one from the kernel and getsockname reports
  // which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Config c = scratch_->config();
  c.port = std::to_string(ntohs(a.sin_port));
  auto db = DB::Open(c);
  ASSERT_TRUE(db);
  // The socket stays bound, without listening, until the ping is over: connections to the port are
  // refused, and no other process can take the port and answer.
  Error err = (*db)->Ping();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Error 2002: "));
}

TEST_F(DBTest, OpenRefusesAPortThatIsNoNumber) {
  // Covers letters, a space on either side, a value above the 16-bit limit of 65535 and a negative
  // one. An empty port is not in the list because Config allows it.
  for (std::string port : {"abc", " 3306", "3306 ", "70000", "-1"}) {
    Config c = scratch_->config();
    c.port = port;
    auto db = DB::Open(c);
    ASSERT_FALSE(db) << port;
    EXPECT_THAT(db.error().Text(), HasSubstr("invalid port")) << port;
  }
}

TEST_F(DBTest, EmptyDatabaseNamePingsButStatementsFail) {
  Config c = scratch_->config();
  c.database.clear();
  auto db = DB::Open(c);
  ASSERT_TRUE(db);
  // Logging in needs no default schema, so the missing name goes unnoticed until a statement uses
  // a table without naming its schema.
  ASSERT_FALSE((*db)->Ping());
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(1)}}) {
    auto rows = RunSync((*db)->Query(
        Context(), args.empty() ? "SELECT id FROM tag" : "SELECT id FROM tag WHERE id = ?", args));
    ASSERT_FALSE(rows);
    // 1046 is the server's "No database selected". It must come back the same from the text query
    // and from the prepared one.
    EXPECT_THAT(rows.error().Text(), StartsWith("Error 1046: "));
  }
}

TEST_F(DBTest, LoginAnnouncesUtf8mb4WithoutTls) {
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(1)}}) {
    std::string sql =
        "SELECT @@character_set_client, @@character_set_connection, "
        "@@character_set_results, @@collation_connection";
    // The bound 1 makes the condition true, so the row is the same while the statement takes the
    // prepared path. DUAL gives the WHERE clause a table to stand on.
    if (!args.empty()) sql += " FROM DUAL WHERE 1 = ?";
    Row row = QueryRow(sql, args);
    std::string client, connection, results, collation;
    ASSERT_FALSE(row.Scan({&client, &connection, &results, &collation}));
    EXPECT_EQ(client, "utf8mb4");
    EXPECT_EQ(connection, "utf8mb4");
    EXPECT_EQ(results, "utf8mb4");
    EXPECT_EQ(collation, "utf8mb4_general_ci");
  }
  Row row = QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  // The marker text shows whether Scan wrote to the variable: had it been left alone, the
  // comparison below would fail.
  std::string name, cipher = "unset";
  ASSERT_FALSE(row.Scan({&name, &cipher}));
  EXPECT_EQ(cipher, "");
}

// The columns a test row offers, with the values it is made with.
constexpr std::string_view kScanTable =
    "SET SESSION sql_mode = '';"
    "CREATE TABLE scan (id BIGINT, n INT, u BIGINT UNSIGNED, t VARCHAR(50), nt VARCHAR(50), "
    "e VARCHAR(50), dt DATETIME, zd DATETIME, ts TIMESTAMP NULL, d DATE, f DATETIME(3), "
    "b0 TINYINT(1), b1 TINYINT(1), b2 TINYINT(1), big LONGTEXT, w TEXT);"
    "INSERT INTO scan VALUES (1, -42, 18446744073709551615, 'Привет, \"мир\"', NULL, '', "
    "'2022-09-14 08:05:00', '0000-00-00 00:00:00', '2021-03-05 10:00:00', '2021-03-05', "
    "'2021-03-05 10:00:00.250', 0, 1, 2, REPEAT('ж', 100000), 'abc');";

// One column read into one kind of destination. A non-empty `error` selects the failure check, and
// `want` is then ignored.
struct ScanCase {
  std::string column;
  // Selects which local variable the test hands to Scan. A failure's trace shows it as a number,
  // for example 2 for kNullable.
  enum { kInt, kText, kNullable, kBool } dest;
  std::string want;   // the value as text ("NULL" for an absent nullable, "true"/"false")
  std::string error;  // when not empty: the Scan error's exact text
};

TEST_F(DBTest, ScanReadsEachColumnIntoItsDestinationInBothProtocols) {
  ASSERT_FALSE(scratch_->Exec(kScanTable));
  // Columns appear more than once to show that the destination decides the outcome. `u` holds
  // 18446744073709551615, above the int64 maximum of 9223372036854775807: it reads well as text
  // and is out of range as an integer. `nt` is NULL, accepted only by Nullable. `b2` holds 2,
  // which is neither 0 nor 1 and so no bool. Error texts are compared in full, including the
  // escaped quotes inside a quoted value.
  const std::vector<ScanCase> cases = {
      {"id", ScanCase::kInt, "1", ""},
      {"n", ScanCase::kInt, "-42", ""},
      {"n", ScanCase::kText, "-42", ""},
      {"u", ScanCase::kText, "18446744073709551615", ""},
      {"u", ScanCase::kInt, "",
       "sql: Scan error on column index 0, name \"u\": converting \"18446744073709551615\" to "
       "int64: value out of range"},
      {"t", ScanCase::kText, "Привет, \"мир\"", ""},
      {"t", ScanCase::kInt, "",
       "sql: Scan error on column index 0, name \"t\": converting \"Привет, \\\"мир\\\"\" to "
       "int64: invalid syntax"},
      {"nt", ScanCase::kNullable, "NULL", ""},
      {"e", ScanCase::kNullable, "", ""},
      {"t", ScanCase::kNullable, "Привет, \"мир\"", ""},
      {"nt", ScanCase::kText, "",
       "sql: Scan error on column index 0, name \"nt\": converting NULL to string is "
       "unsupported"},
      {"nt", ScanCase::kInt, "",
       "sql: Scan error on column index 0, name \"nt\": converting NULL to int64 is "
       "unsupported"},
      {"dt", ScanCase::kText, "2022-09-14 08:05:00", ""},
      {"zd", ScanCase::kText, "0000-00-00 00:00:00", ""},
      {"ts", ScanCase::kText, "2021-03-05 10:00:00", ""},
      {"d", ScanCase::kText, "2021-03-05", ""},
      {"f", ScanCase::kText, "2021-03-05 10:00:00.250", ""},
      {"b0", ScanCase::kBool, "false", ""},
      {"b1", ScanCase::kBool, "true", ""},
      {"b2", ScanCase::kBool, "",
       "sql: Scan error on column index 0, name \"b2\": couldn't convert \"2\" into type bool"},
      {"nt", ScanCase::kBool, "",
       "sql: Scan error on column index 0, name \"nt\": converting NULL to bool is unsupported"},
      {"w", ScanCase::kBool, "",
       "sql: Scan error on column index 0, name \"w\": couldn't convert \"abc\" into type bool"},
  };
  // The server sends values as text for a plain query and in binary form for a prepared one.
  // Expecting the same strings from both checks that numbers and dates are rendered alike.
  for (bool prepared : {false, true}) {
    for (const ScanCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} into {} ({})", c.column, static_cast<int>(c.dest),
                               prepared ? "prepared" : "plain"));
      std::string sql = fmt::format("SELECT {} FROM scan", c.column);
      std::vector<Arg> args;
      if (prepared) {
        // The table's only row has id 1, so the condition brings in an argument without changing
        // the result.
        sql += " WHERE id = ?";
        args.emplace_back(1);
      }
      auto rows = Query(sql, args);
      ASSERT_TRUE(rows) << rows.error().Text();
      // The rows start before the first one, so Next has to succeed before Scan has a row to read.
      ASSERT_TRUE(rows->Next());
      std::int64_t i = 0;
      std::string s;
      // `valid` starts as true, so a NULL passes only if Scan really sets it to false.
      bool valid = true, b = false;
      Error err;
      std::string got;
      switch (c.dest) {
        case ScanCase::kInt:
          err = rows->Scan({&i});
          got = std::to_string(i);
          break;
        case ScanCase::kText:
          err = rows->Scan({&s});
          got = s;
          break;
        case ScanCase::kNullable:
          err = rows->Scan({Nullable{&s, &valid}});
          // Keeps NULL apart from an empty text: `nt` gives "NULL" here, while `e` gives an empty
          // string.
          got = valid ? s : "NULL";
          break;
        case ScanCase::kBool:
          err = rows->Scan({&b});
          got = b ? "true" : "false";
          break;
      }
      if (c.error.empty()) {
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(got, c.want);
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.error);
      }
      // The table holds one row, so the next step must end the rows. This holds after a failed
      // Scan too, since Scan does not move the position.
      EXPECT_FALSE(rows->Next());
      EXPECT_FALSE(rows->Err());
    }
  }
}

TEST_F(DBTest, LongTextsArriveWholeInBothProtocols) {
  ASSERT_FALSE(scratch_->Exec(kScanTable));
  std::string want;
  // The letter takes two bytes in UTF-8, so the expected text is 200,000 bytes long.
  for (int i = 0; i < 100000; ++i) want += "ж";
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(1)}}) {
    Row row = QueryRow(
        args.empty() ? "SELECT big, w FROM scan" : "SELECT big, w FROM scan WHERE id = ?", args);
    // `w` is read after the long column, so a wrong length for the first would show in the second
    // as well.
    std::string big, w;
    ASSERT_FALSE(row.Scan({&big, &w}));
    EXPECT_EQ(big.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 200,000 bytes.
    EXPECT_TRUE(big == want);
    EXPECT_EQ(w, "abc");
  }
}

TEST_F(DBTest, ScanErrorNamesTheColumnIndexAndName) {
  ASSERT_FALSE(scratch_->Exec(
      "CREATE TABLE t (id BIGINT, title VARCHAR(10)); INSERT INTO t VALUES (5, NULL);"));
  Row row = QueryRow("SELECT id, title FROM t");
  std::int64_t id;
  std::string title;
  // The index in the message counts from zero: `id` at index 0 converts, and the NULL `title`
  // fails at index 1.
  Error err = row.Scan({&id, &title});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
            "unsupported");
  auto rows = Query("SELECT id, title FROM t");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  // A wrong number of destinations has a message of its own, which names no column.
  EXPECT_EQ(rows->Scan({&id}).Text(), "sql: expected 2 destination arguments in Scan, not 1");
}

TEST_F(DBTest, NoRowsIsOneSharedValue) {
  // The `tag` table of a new scratch database has no rows, so both forms of the query succeed and
  // find nothing.
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(12345)}}) {
    Row row =
        QueryRow(args.empty() ? "SELECT id FROM tag" : "SELECT id FROM tag WHERE id = ?", args);
    std::int64_t id = 0;
    Error err = row.Scan({&id});
    EXPECT_TRUE(err == NoRowsError);
    EXPECT_EQ(err.Text(), "sql: no rows in result set");
    // Another error with the same text is not the distinguished value.
    EXPECT_FALSE(Error("sql: no rows in result set") == NoRowsError);
  }
  // A failed query hands its own failure to the read, not NoRowsError.
  Row row = QueryRow("SELECT id FROM missing WHERE id = ?", {Arg(1)});
  std::int64_t id = 0;
  Error err = row.Scan({&id});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err == NoRowsError);
  EXPECT_THAT(err.Text(), StartsWith("Error 1146: Table '"));
}

TEST_F(DBTest, ServerErrorsReadErrorNumberAndText) {
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(1)}}) {
    auto rows =
        Query(args.empty() ? "SELECT nope FROM tag" : "SELECT nope FROM tag WHERE id = ?", args);
    ASSERT_FALSE(rows);
    // Only the start is compared; the clause that the server names after the quote is left open.
    EXPECT_THAT(rows.error().Text(), StartsWith("Error 1054: Unknown column 'nope' in '"));
  }
  // Two placeholders and one argument: this layer reports the mismatch itself, so the text begins
  // with "sql:" and has no server error number.
  auto exec = Exec("INSERT INTO tag (tag, url) VALUES (?, ?)", {Arg("a")});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), "sql: expected 2 arguments, got 1");
  // After the refusals the pool still works.
  EXPECT_TRUE(Query("SELECT 1"));
}

TEST_F(DBTest, ArgumentsGoAsPreparedStatementsAndPlainStatementsAsText) {
  // One connection at a time here, so the session counters are this test's.
  auto counter = [&](std::string_view name) {
    // SHOW goes out without arguments, hence as text, so reading a counter does not raise the
    // prepare count being measured.
    Row row = QueryRow(fmt::format("SHOW SESSION STATUS LIKE '{}'", name));
    std::string key, value;
    Error err = row.Scan({&key, &value});
    EXPECT_FALSE(err) << err.Text();
    return std::atoll(value.c_str());
  };
  // Session counters belong to one connection. Opening it here and using it throughout makes the
  // differences below meaningful; the last check of the test confirms that no second one was
  // opened.
  ASSERT_FALSE(db_->Ping());
  long long prepared = counter("Com_stmt_prepare");
  long long closed = counter("Com_stmt_close");
  ASSERT_TRUE(Query("SELECT id FROM tag WHERE id = ? OR url = ?", {Arg(1), Arg("x")}));
  EXPECT_EQ(counter("Com_stmt_prepare"), prepared + 1);
  // The close count rises together with the prepare count: a statement is prepared for one use and
  // closed, not kept for the next.
  EXPECT_EQ(counter("Com_stmt_close"), closed + 1);
  ASSERT_TRUE(Query("SELECT id FROM tag"));
  ASSERT_TRUE(Exec("DELETE FROM tag"));
  // Still one more than at the start, so the two statements without arguments prepared nothing.
  EXPECT_EQ(counter("Com_stmt_prepare"), prepared + 1);
  ASSERT_TRUE(Exec("DELETE FROM tag WHERE id = ?", {Arg(3)}));
  EXPECT_EQ(counter("Com_stmt_prepare"), prepared + 2);
  EXPECT_EQ(counter("Com_stmt_close"), closed + 2);
  EXPECT_EQ(db_->OpenedCount(), 1u);
}

TEST_F(DBTest, BoundTextsTravelUnchanged) {
  // Texts that would change or break a statement if they were spliced into it: quotes, a question
  // mark, a backslash, SQL of their own, a four-byte character and an embedded NUL. The last one
  // gives its length of 8, since a plain literal would end at the NUL.
  const std::vector<std::string> texts = {"Алгоритмы и структуры данных",
                                          "it's",
                                          "\"quoted\"",
                                          "a?b",
                                          "back\\slash",
                                          "'; DROP TABLE tag; --",
                                          "emoji 🐘",
                                          "",
                                          std::string("nul\0byte", 8)};
  for (const std::string& t : texts) {
    // The url is the text with a "u" before it, so each row can be found again through a bound
    // value that holds the same difficult bytes.
    auto exec = Exec("INSERT INTO tag (tag, url) VALUES (?, ?)", {Arg(t), Arg("u" + t)});
    ASSERT_TRUE(exec) << exec.error().Text();
    EXPECT_EQ(exec->rows_affected, 1);
    EXPECT_GT(exec->last_insert_id, 0);
    Row row = QueryRow("SELECT tag, url FROM tag WHERE url = ?", {Arg("u" + t)});
    std::string tag, url;
    ASSERT_FALSE(row.Scan({&tag, &url}));
    EXPECT_EQ(tag, t);
    EXPECT_EQ(url, "u" + t);
  }
  auto count = scratch_->Value("SELECT COUNT(*) FROM tag");
  ASSERT_TRUE(count);
  // One row per text: each insert added exactly one, and the text that contains DROP TABLE was
  // stored as data.
  EXPECT_EQ(*count, std::to_string(texts.size()));
}

TEST_F(DBTest, CancelledContextEndsTheStatement) {
  Context ctx = Context::Cancellable();
  // Cancelled before the first call, so all three kinds of statement are refused by the same
  // context, each with the shared CancelledError rather than a look-alike.
  ctx.Cancel();
  auto rows = RunSync(db_->Query(ctx, "SELECT 1"));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error() == CancelledError);
  Row row = RunSync(db_->QueryRow(ctx, "SELECT ?", {Arg(1)}));
  std::int64_t v;
  // QueryRow has no error result of its own, so the cancellation comes out through Scan.
  EXPECT_TRUE(row.Scan({&v}) == CancelledError);
  auto exec = RunSync(db_->Exec(ctx, "DELETE FROM tag"));
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error() == CancelledError);
}

TEST_F(DBTest, CallerResumesOnItsOwnThread) {
  asio::io_context io;
  std::thread::id loop_thread, before, after;
  Error err;
  // This only queues the coroutine. It starts when `io.run()` is called on the thread made below,
  // so `before` is that thread and not the test's own.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        before = std::this_thread::get_id();
        std::vector<Arg> args{Arg(7)};
        Row row = co_await db_->QueryRow(Context(), "SELECT ?", std::move(args));
        // The statement itself ran on one of the pool's threads; this records where the coroutine
        // went on after the wait.
        after = std::this_thread::get_id();
        std::int64_t v = 0;
        err = row.Scan({&v});
        // A wrong value is turned into an Error, so the single check after the join covers both
        // kinds of failure.
        if (!err && v != 7) err = Error(std::string("wrong value"));
      },
      [](std::exception_ptr) {});
  std::thread t([&] {
    loop_thread = std::this_thread::get_id();
    io.run();
  });
  // The join has to come before the checks: the other thread writes the variables they read.
  t.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(before, loop_thread);
  EXPECT_EQ(after, loop_thread);
}

// Statements beyond the statement threads wait for a thread, not for a
// connection; every thread's connection is kept idle afterwards, so a second
// burst opens none.
TEST_F(DBTest, AConnectionPerStatementThreadIsOpenedAndKeptIdle) {
  const std::size_t threads = db_->MaxIdle();
  ASSERT_GE(threads, 8u);
  // Starts `parallel` statements on one event loop and returns how many succeeded. The coroutines
  // all resume on the thread inside `io.run()`, so `done` needs no lock.
  auto burst = [&](std::size_t parallel) {
    asio::io_context io;
    std::size_t done = 0;
    for (std::size_t i = 0; i < parallel; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // The sleep holds each statement thread for 0.2 s, long enough for the statements to
            // overlap and need separate connections.
            auto rows = co_await db_->Query(Context(), "SELECT SLEEP(0.2)");
            if (rows) ++done;
          },
          [](std::exception_ptr) {});
    }
    io.run();
    return done;
  };
  // The three extra statements wait for roughly one sleep of 0.2 s, well inside the default thread
  // wait of 5 s, so none may end with BusyError.
  EXPECT_EQ(burst(threads + 3), threads + 3);
  // One per thread that took a statement (a thread the machine scheduled
  // late may have found another's connection idle already).
  const std::uint64_t opened = db_->OpenedCount();
  EXPECT_GE(opened, 2u);
  EXPECT_LE(opened, threads);
  EXPECT_EQ(db_->IdleCount(), opened);
  // With `opened` connections idle, the same number of statements at once can all be served
  // without a new one.
  EXPECT_EQ(burst(opened), opened);
  EXPECT_EQ(db_->OpenedCount(), opened);
  EXPECT_EQ(db_->IdleCount(), opened);
}

// Several event-loop threads share the pool; every answer belongs to its own
// statement and the pool ends with at most one idle connection per statement
// thread.
TEST_F(DBTest, ManyThreadsShareThePool) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  // Atomic because four event-loop threads add to it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kPerThread; ++i) {
        // `n` is fixed when the coroutine is made, because `i` has moved on by the time it runs.
        // Thread 2 with i = 5 gives 2005, a number no other statement uses, so an answer that went
        // to the wrong statement would be noticed.
        asio::co_spawn(
            io,
            [&, n = t * 1000 + i]() -> asio::awaitable<void> {
              std::vector<Arg> args;
              // Even numbers travel as a bound argument and odd ones inside the text, so both
              // protocols are mixed on the shared connections.
              if (n % 2 == 0) args.emplace_back(n);
              std::string sql = n % 2 == 0 ? std::string("SELECT ?") : fmt::format("SELECT {}", n);
              Row row = co_await db_->QueryRow(Context(), sql, std::move(args));
              std::int64_t v = -1;
              if (!row.Scan({&v}) && v == n) ++good;
            },
            [](std::exception_ptr) {});
      }
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  EXPECT_LE(db_->IdleCount(), db_->MaxIdle());
}

TEST_F(DBTest, DeadIdleConnectionIsDroppedBeforeReuse) {
  Row row = QueryRow("SELECT CONNECTION_ID()");
  // The server's id for the connection tells whether a later statement ran on the same one.
  std::int64_t first = 0;
  ASSERT_FALSE(row.Scan({&first}));
  ASSERT_EQ(db_->IdleCount(), 1u);
  ASSERT_FALSE(testing::RootExec(server_.socket, "", fmt::format("KILL CONNECTION {}", first)));
  // The server's close has reached the client once KILL returns; give the
  // socket a moment to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The first round has to replace the killed connection and the second finds the new one idle,
  // which gives two opened in all.
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(1)}}) {
    // Adding zero times the argument keeps the id unchanged while making the statement a prepared
    // one.
    Row again =
        QueryRow(args.empty() ? "SELECT CONNECTION_ID()" : "SELECT CONNECTION_ID() + 0 * ?", args);
    std::int64_t second = 0;
    Error err = again.Scan({&second});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_NE(second, first);
  }
  EXPECT_EQ(db_->OpenedCount(), 2u);
}

// Puts the write end of a pipe in place of the one socket of this process
// that is connected to `port`: the connection still looks alive (nothing to
// read) but the next request cannot be sent. Returns the pipe's read end.
int BreakTheOnlyConnectionTo(int port) {
  std::vector<int> found;
  // Linux lists the open descriptors of the process here, with the descriptor number as the file
  // name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files and unconnected sockets, so only connected IPv4 sockets with the
    // wanted remote port remain.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  // With none or several matches it is unclear which connection to break, so the caller gets -1
  // and its assertion stops the test.
  if (found.size() != 1) return -1;
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::dup2(p[1], found[0]);
  ::close(p[1]);
  // The descriptor number held by the client library now refers to the pipe. The caller closes the
  // read end once its statement is done.
  return p[0];
}

TEST_F(DBTest, BrokenConnectionIsTriedAgainOnANewOne) {
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(5)}}) {
    SCOPED_TRACE(args.empty() ? "plain" : "prepared");
    // A pool of its own for each round. The fixture's pool is not used in this test and so has no
    // connection, which leaves a single one for the search below to find.
    auto db = DB::Open(scratch_->config());
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->Ping());
    ASSERT_EQ((*db)->IdleCount(), 1u);
    int read_end = BreakTheOnlyConnectionTo(std::atoi(server_.port.c_str()));
    ASSERT_GE(read_end, 0);
    std::string_view sql = args.empty() ? "SELECT 5" : "SELECT ?";
    Row row = RunSync((*db)->QueryRow(Context(), sql, args));
    std::int64_t v = 0;
    Error err = row.Scan({&v});
    ::close(read_end);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v, 5);
    // One from the ping and one for the second try.
    EXPECT_EQ((*db)->OpenedCount(), 2u);  // the broken one was replaced
    EXPECT_EQ((*db)->IdleCount(), 1u);
  }
}

TEST_F(DBTest, ServerRefusalIsNotTriedAgain) {
  ASSERT_FALSE(db_->Ping());
  // Runs outside the pool, so it does not add to the connections counted below.
  ASSERT_FALSE(scratch_->Exec("CREATE TABLE once (n INT); INSERT INTO once VALUES (1);"));
  // The server refuses the statement: the refusal comes back at once and the
  // connection stays in the pool.
  auto exec = Exec("INSERT INTO once (nope) VALUES (?)", {Arg(1)});
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().Text(), StartsWith("Error 1054: "));
  EXPECT_EQ(db_->OpenedCount(), 1u);
  EXPECT_EQ(db_->IdleCount(), 1u);
}

// A server of this test's own, so stopping it does not disturb tests that
// run beside this one.
class PrivateServer {
 public:
  // Prepares a directory and a port but starts nothing; StartFresh or Start does that. mkdtemp
  // replaces the X characters in place, so the template must be a writable array.
  explicit PrivateServer(std::string source_dir) : source_dir_(std::move(source_dir)) {
    char tmpl[] = "/tmp/qm-sql-restart-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    PickPort();
  }
  // The first start, tried up to three times from an empty directory on a
  // new port: tests beside this one pick ports and initialise data
  // directories at the same time (two initialisations at once can trip over
  // each other's temporary tables). The script's output goes to a log file
  // beside the directory.
  bool StartFresh() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Start()) return true;
      // The log lies beside the data directory, not inside it. It is read before the next attempt,
      // whose start writes over it.
      auto log = testing::ReadFile(dir_ + ".start.log");
      std::fprintf(stderr, "mariadb start on port %s failed: %s\n", port_.c_str(),
                   log ? log->c_str() : "(no log)");
      // A failed start may leave a process behind, so it is stopped before its directory is
      // removed.
      Stop();
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      // The pause grows with each attempt: 200, 400, then 600 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
      PickPort();
    }
    return false;
  }
  // Also runs when an ASSERT leaves the test early, so the server does not outlive it. Stop comes
  // first because it is given the directory that is then removed.
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(dir_ + ".start.log");
  }
  // True when the script exits with 0. It uses the current directory and port, so a call after
  // Kill brings the server back where an existing pool expects it.
  bool Start() {
    return std::system(fmt::format("'{}/scripts/mariadb' start '{}' {} pw >'{}.start.log' 2>&1",
                                   source_dir_, dir_, port_, dir_)
                           .c_str()) == 0;
  }
  // The result is not looked at, so this can be called when no server is running, as after a
  // failed start.
  void Stop() {
    std::system(
        fmt::format("'{}/scripts/mariadb' stop '{}' >/dev/null 2>&1", source_dir_, dir_).c_str());
  }
  // Ends the server at once, as a crash would.
  void Kill() {
    auto pid = testing::ReadFile(dir_ + "/mariadbd.pid");
    if (pid) ::kill(std::atoi(pid->c_str()), SIGKILL);
    // Signal 0 sends nothing and only tells whether the process exists. The wait is at most 100
    // times 50 ms, 5 s.
    for (int i = 0; i < 100 && pid && ::kill(std::atoi(pid->c_str()), 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Sends the server a signal: SIGSTOP makes it stop answering while its
  // sockets stay open, SIGCONT lets it go on. A stop takes hold once one of
  // the server's threads has run to take it, and until then the others
  // answer on: SIGSTOP returns when every thread is stopped (within 5 s).
  void Signal(int sig) {
    auto pid = testing::ReadFile(dir_ + "/mariadbd.pid");
    if (!pid) return;
    const int id = std::atoi(pid->c_str());
    ::kill(id, sig);
    // Other signals return at once; only a stop has to be complete before the caller goes on to
    // time statements against it.
    if (sig != SIGSTOP) return;
    for (int i = 0; i < 500 && !AllStopped(id); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Every thread of process `pid` stopped (true too when it is gone).
  static bool AllStopped(int pid) {
    // With an error code the iterator does not throw when the process has no such directory; the
    // loop is then empty and the answer is true.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      auto stat = testing::ReadFile(task.path().string() + "/stat");
      if (!stat) continue;  // the thread ended meanwhile
      // The state follows the command's closing parenthesis.
      const std::size_t close = stat->rfind(')');
      // The command name may contain a ")" itself, hence the search from the end. In "7 (db) T 1"
      // the parenthesis is at index 5 and the state at index 7.
      if (close == std::string::npos || close + 2 >= stat->size()) continue;
      // T is a thread stopped by a signal, t one stopped by a tracer.
      const char state = (*stat)[close + 2];
      if (state != 'T' && state != 't') return false;
    }
    return true;
  }
  // The password has to match the one that Start passes to the script, and the port is read at the
  // time of the call, so take the config after StartFresh has succeeded.
  Config config() const { return Config{"quillmere", "pw", "127.0.0.1", port_, "quillmere"}; }

 private:
  // Lets the kernel choose a free port and then releases it for the server. Another process may
  // take it in between, which is one reason for StartFresh to choose again after a failure.
  void PickPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    ::close(fd);
  }

  std::string source_dir_;
  // The data directory, and also the stem of the start log's name; Kill and Signal find the pid
  // file inside it.
  std::string dir_;
  std::string port_;
};

TEST_F(DBTest, ServerRestartIsSurvivedWithoutANewPool) {
  PrivateServer server(server_.source_dir);
  ASSERT_TRUE(server.StartFresh());
  auto opened = DB::Open(server.config());
  ASSERT_TRUE(opened);
  std::shared_ptr<DB> db = *opened;
  ASSERT_FALSE(db->Ping());
  // Counts through either protocol, depending on whether an argument is given, so that each phase
  // below can check both.
  auto count = [&](std::vector<Arg> args) {
    std::string_view sql =
        args.empty() ? "SELECT COUNT(*) FROM tag" : "SELECT COUNT(*) FROM tag WHERE id > ?";
    return RunSync(db->Query(Context(), sql, std::move(args)));
  };
  std::int64_t before = -1;
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(0)}}) {
    auto rows = count(args);
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan({&before}));
  }

  server.Kill();
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(0)}}) {
    auto rows = count(args);
    ASSERT_FALSE(rows);
    // The prefix accepts the client errors 2000 to 2099, because which one appears depends on
    // whether the old connection or the attempt at a new one fails.
    EXPECT_THAT(rows.error().Text(), StartsWith("Error 20"));
  }
  Error ping = db->Ping();
  ASSERT_TRUE(ping);
  // With the server gone, the ping must open a new connection, and its refusal has one definite
  // number.
  EXPECT_THAT(ping.Text(), StartsWith("Error 2002: "));

  // Same directory and port as before, and `db` is still the pool made before the kill, so
  // recovery has to come from the pool itself.
  ASSERT_TRUE(server.Start());
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(0)}}) {
    auto rows = count(args);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::int64_t n = -1;
    ASSERT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Scan({&n}));
    // The count from before the kill shows that the answer comes from the same data.
    EXPECT_EQ(n, before);
  }
}

// Seconds taken by `fn`.
template <class F>
double SecondsOf(F&& fn) {
  // The steady clock does not jump when the system time is set, so the measured span stays true.
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Short limits for connect, read and write. The fourth member is not given and keeps its default,
// a thread wait of 5 s.
constexpr Timeouts kOneSecond{std::chrono::seconds(1), std::chrono::seconds(1),
                              std::chrono::seconds(1)};

TEST(DBTimeouts, DefaultsAreTheNamedLimits) {
  Timeouts t;
  EXPECT_EQ(t.connect, kConnectTimeout);
  EXPECT_EQ(t.read, kReadTimeout);
  EXPECT_EQ(t.write, kWriteTimeout);
  EXPECT_EQ(t.thread_wait, kThreadWaitTimeout);
  EXPECT_EQ(kThreadWaitTimeout, kConnectTimeout);
  // Literal values from here on, so a change to a constant in the header fails this test instead
  // of passing unnoticed.
  EXPECT_EQ(kConnectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(kReadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(kWriteTimeout, std::chrono::seconds(30));
}

TEST(DBTimeouts, ASilentServerEndsTheLoginAfterTheLimit) {
  // A listener that never accepts: the kernel completes the handshake, and
  // the server's greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  // The credentials do not matter: the login ends while waiting for the greeting, before they
  // could be checked.
  auto db = DB::Open(Config{"u", "p", "127.0.0.1", port, "d"}, kOneSecond);
  ASSERT_TRUE(db);
  Error err;
  double took = SecondsOf([&] { err = (*db)->Ping(); });
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Error 20"));
  // The limit is 1 s. The lower bound leaves a little slack for timers and shows that the limit
  // ended the wait, not an immediate refusal.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0) << err.Text();
}

TEST_F(DBTest, AStoppedServerEndsTheStatementAfterTheReadLimitAndServiceComesBack) {
  PrivateServer server(server_.source_dir);
  ASSERT_TRUE(server.StartFresh());
  auto opened = DB::Open(server.config(), kOneSecond);
  ASSERT_TRUE(opened);
  std::shared_ptr<DB> db = *opened;
  // Leaves a connection idle in the pool, so the first statement after the stop meets one that is
  // open but silent.
  ASSERT_FALSE(db->Ping());
  auto count = [&](std::vector<Arg> args) {
    std::string_view sql =
        args.empty() ? "SELECT COUNT(*) FROM tag" : "SELECT COUNT(*) FROM tag WHERE id > ?";
    return RunSync(db->Query(Context(), sql, std::move(args)));
  };

  server.Signal(SIGSTOP);
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(0)}}) {
    Result<Rows> rows;
    double took = SecondsOf([&] { rows = count(args); });
    server.Signal(SIGCONT);  // never leave it stopped when a check fails
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().Text(), StartsWith("Error 20"));
    EXPECT_GE(took, 0.9);
    // Well above the limit of 1 s, with room for more than one limited step, yet far below the
    // default read limit of 30 s.
    EXPECT_LT(took, 8.0) << rows.error().Text();
    // Stops the server again for the second protocol; the SIGCONT after the loop undoes the last
    // stop.
    server.Signal(SIGSTOP);
  }
  server.Signal(SIGCONT);

  // The same pool must answer again through both protocols once the server goes on.
  for (auto args : {std::vector<Arg>{}, std::vector<Arg>{Arg(0)}}) {
    auto rows = count(args);
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
  }
}

// One query; its error and when it ended, in seconds after `start`.
boost::asio::awaitable<void> TimedQuery(DB& db, int i, std::chrono::steady_clock::time_point start,
                                        double& took, Error& err) {
  std::vector<Arg> args{Arg(i)};
  std::string_view sql = "SELECT COUNT(*) FROM tag WHERE id > ?";
  auto rows = co_await db.Query(Context(), sql, std::move(args));
  // Taken when the coroutine resumes, and counted from a start shared by all queries, so it
  // includes the wait for a thread.
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  err = rows ? Error() : rows.error();
}

TEST_F(DBTest, StatementsQueuedBehindAStoppedServerEndAfterTheThreadWait) {
  PrivateServer server(server_.source_dir);
  ASSERT_TRUE(server.StartFresh());
  // In order: connect 1 s, read 2 s, write 2 s, thread wait 500 ms. The thread wait is the
  // shortest, so queued statements give up while the running ones still hold their threads.
  Timeouts t{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(2),
             std::chrono::milliseconds(500)};
  auto opened = DB::Open(server.config(), t);
  ASSERT_TRUE(opened);
  std::shared_ptr<DB> db = *opened;
  ASSERT_FALSE(db->Ping());

  // More statements than the pool has threads (64 at most): those no thread
  // takes within the wait end with BusyError, the rest by their own limits.
  constexpr int kStatements = 160;
  server.Signal(SIGSTOP);
  boost::asio::io_context io;
  // Sized before the loop because each coroutine keeps references to its elements; letting the
  // vectors grow later could move them.
  std::vector<double> took(kStatements);
  std::vector<Error> errs(kStatements);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStatements; ++i) {
    boost::asio::co_spawn(io, TimedQuery(*db, i, start, took[i], errs[i]), boost::asio::detached);
  }
  io.run();
  // Continued before any check, since a failed ASSERT would leave the test with the server still
  // stopped.
  server.Signal(SIGCONT);

  int busy = 0;
  for (int i = 0; i < kStatements; ++i) {
    // The server stayed stopped until the last statement had ended, so not one of them can have
    // succeeded.
    ASSERT_TRUE(errs[i]) << i;
    if (errs[i] == BusyError) {
      ++busy;
      // The wait is 0.5 s; the bounds allow for a slightly early timer and a slow machine.
      EXPECT_GE(took[i], 0.45) << i;
      EXPECT_LT(took[i], 1.5) << i;
    } else {
      EXPECT_THAT(errs[i].Text(), StartsWith("Error 20")) << i;
      EXPECT_LT(took[i], 6.0) << i;
    }
  }
  // At least 160 - 128 = 32. The bound allows for 64 threads that each take two statements within
  // the wait; the others must have ended as busy.
  EXPECT_GE(busy, kStatements - 2 * 64);

  auto rows = RunSync(db->Query(Context(), "SELECT COUNT(*) FROM tag"));
  ASSERT_TRUE(rows) << rows.error().Text();
}

}  // namespace
}  // namespace platform::sql
