#pragma once

// The MariaDB pool: statements with bound arguments, rows read in full,
// transactions, and the errors callers tell apart.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace platform::sql {

// The error of a single-row read that found no row. It is one shared value:
// callers recognise it by identity (err == NoRowsError).
inline const Error NoRowsError{std::string("sql: no rows in result set")};

// The error of a statement whose context was cancelled.
inline const Error CancelledError{std::string("context canceled")};

// The number of the server's refusal a statement ended with (as MariaDB
// numbers its errors: 1062 for a duplicate key); 0 for every other error:
// none, the client's own errors (2000 to 2999, a lost connection among
// them) and this layer's other errors. The number is read back from the
// text this layer gives a statement's error ("Error N: ..."); callers
// recognise statements' errors by this number, never by their text.
unsigned ServerErrorNumber(const Error& err);

// ER_DUP_ENTRY: a UNIQUE index refused a second row with the same key.
inline constexpr unsigned kDuplicateEntry = 1062;

// Whether a statement that failed with `err` may have changed the store all
// the same. False when it provably did not: no error, the server's refusal
// of the statement (a refused statement changes nothing), BusyError and
// CancelledError (never sent), a failure to reach the server (client errors
// 2002, 2003 and 2005) and a request that could not be sent (2006). True
// for every other error, above all a connection lost or timed out after the
// statement went out (2013): the server may have run and committed it, and
// only its answer was lost.
bool MayHaveChanged(const Error& err);

// Whether a statement that failed with `err` failed for its connection's
// sake (the server gone, down, silent or refusing the login, no thread
// free, the request's time up), not by the server's answer to the statement
// itself: the same read may then succeed on another server.
bool IsConnectionFault(const Error& err);

// How long the client waits for the server: to connect and log in, for each
// read and for each write. A server that stops answering ends the statement
// with the client's error (2013 "Lost connection ...") after these, never
// holds it for good. Connector/C counts whole seconds: a shorter limit is
// rounded up to one second.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
// How long a statement waits for one of the pool's threads. A server that
// stops answering holds every thread for its read limit; the statements
// queued behind them then end with BusyError after this wait (as long as a
// new connection may take), instead of waiting in line as long as the stop
// lasts.
inline constexpr std::chrono::seconds kThreadWaitTimeout = kConnectTimeout;

struct Timeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds read = kReadTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds thread_wait = kThreadWaitTimeout;
};

// The error of a statement that found no free thread within its wait. It
// was never sent: nothing of it reached the server.
inline const Error BusyError{std::string("sql: no database thread free in time")};

// The error of a statement whose context's deadline came before its answer
// (or before it could start). One that had gone out may have run all the
// same; its connection is not used again.
inline const Error DeadlineError{std::string("sql: the request's time for the store ran out")};

// Where to log in: the five values are used exactly as given.
struct Config {
  std::string user;
  std::string password;
  std::string host;
  std::string port;      // decimal; empty means the client's default (3306)
  std::string database;  // empty: no default schema
};

// A bound argument of a statement: NULL, an integer or a text. Arguments are
// always sent as parameters of a server-side prepared statement, never spliced
// into the statement's text.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(int v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(long v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v)) {}

  const std::variant<std::monostate, std::int64_t, std::string>& value() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, std::string> v_;
};

// A destination for a nullable text column: `*valid` is false and `*text`
// empty for NULL, otherwise `*valid` is true and `*text` holds the value.
struct Nullable {
  std::string* text;
  bool* valid;
};

// A typed destination of one column, in select-list order.
//  - int64: an integer column (or its decimal text); NULL is refused.
//  - string: any text, number or date-time column; NULL is refused.
//  - Nullable: like string, NULL allowed.
//  - bool: exactly 0 or 1; anything else (NULL included) is refused.
using Dest = std::variant<std::int64_t*, std::string*, Nullable, bool*>;

// The rows of a finished query, read in full before the statement's
// connection went back to the pool. Iterate with Next, read the current row
// with Scan, then check Err. Close is cheap and optional; it releases the
// buffered rows.
class Rows {
 public:
  Rows() = default;

  // Moves to the next row; false after the last one (or after Close).
  bool Next();
  // Reads the current row's columns into `dest`, in select-list order. The
  // number of destinations must match the number of columns. Errors have the
  // form `sql: Scan error on column index N, name "col": ...`.
  Error Scan(std::initializer_list<Dest> dest) const;
  Error Scan(const std::vector<Dest>& dest) const;
  // An error met while advancing; none for rows read in full.
  const Error& Err() const { return err_; }
  void Close();

  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t Size() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }

 private:
  friend class DB;
  friend class RowsBuilder;
  struct Cell {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool null = true;
  };
  Error ScanRange(const Dest* dest, std::size_t n) const;

  std::vector<std::string> columns_;
  std::vector<Cell> cells_;  // row after row
  std::string arena_;        // the texts of every cell, back to back
  std::size_t next_ = 0;     // index of the row Next moves to
  Error err_;
};

// The answer of a single-row query: the first row, the query's own failure,
// or no row at all (Scan then returns NoRowsError, unchanged).
class Row {
 public:
  Row() = default;
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  Error Scan(std::initializer_list<Dest> dest);
  const Error& Err() const { return err_; }

 private:
  Error err_;
  Rows rows_;
};

// What an execute did.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One statement of a transaction: SQL text and its bound arguments (none:
// sent as a text query, as Exec does).
struct Statement {
  std::string_view sql;
  std::vector<Arg> args;
};

class DB;

// Answers the reads (Query, QueryRow) of a pool whose context allows replica
// reads (Context::WithReplicaReads): from a replica, or from the pool itself
// with a context that does not allow them. See replicas.hpp.
class ReadRouter {
 public:
  virtual ~ReadRouter() = default;
  virtual boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                                     std::vector<Arg> args) = 0;
  virtual boost::asio::awaitable<Row> QueryRow(Context ctx, std::string_view sql,
                                               std::vector<Arg> args) = 0;
};

// DB is the pool of MariaDB connections that the whole process shares. It is
// safe for concurrent use. Connections are opened on demand without a limit
// of their own; as many idle ones are kept as there are statement threads
// (below). A statement holds its connection only while it runs on one of
// those threads, so the pool never holds more connections than threads, and
// a burst of statements reuses them instead of opening and closing
// connections by the thousand. A pooled connection is checked for life
// before reuse and dropped when dead, and a statement that meets a broken
// connection before anything ran is tried once more on a new connection.
//
// Connector/C blocks, so every statement runs on a thread pool of the DB's
// own (twice the CPUs of the process's affinity mask, 8 to 64 threads); the
// awaiting coroutine resumes on its own executor. A statement that finds no
// thread free within `Timeouts::thread_wait` is not run and ends with
// BusyError; once a thread has taken it, it ends by its own time limits.
//
// A context with a deadline bounds the whole statement instead: its wait for
// a thread, its connect and its answer all end by the deadline, and past it
// the statement ends with DeadlineError at once (the connection it was
// waiting on is shut down, so its thread is free again too). Every
// statement of one request made with one such context ends by that one
// time, however many there are.
class DB {
 public:
  // Checks the settings and makes the pool; no connection is opened yet.
  // Every connection it opens has the time limits of `timeouts`.
  static Result<std::shared_ptr<DB>> Open(Config config, Timeouts timeouts = {});

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // One round trip on the calling thread (used at start, before any event
  // loop runs): opens a connection if none is idle, logs in and pings. The
  // connection stays in the pool.
  Error Ping();

  // A query. Statements with arguments go as prepared statements, statements
  // without as plain text queries.
  boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                             std::vector<Arg> args = {});
  // A single-row query: the answer keeps at most the first row.
  boost::asio::awaitable<Row> QueryRow(Context ctx, std::string_view sql,
                                       std::vector<Arg> args = {});
  // A statement whose result rows, if any, are not read.
  boost::asio::awaitable<Result<ExecResult>> Exec(Context ctx, std::string_view sql,
                                                  std::vector<Arg> args = {});

  // Runs `statements` in order on one connection inside one transaction
  // (START TRANSACTION ... COMMIT): either every one of them takes effect or,
  // at the first failure, none does (the transaction is rolled back) and that
  // failure is returned. Their results in order on success. A connection
  // lost on the way leaves the server to roll back; nothing is tried again
  // once the transaction has begun.
  boost::asio::awaitable<Result<std::vector<ExecResult>>> Transaction(
      Context ctx, std::vector<Statement> statements);

  // Sends the reads of contexts that allow replica reads to `router`; null:
  // this pool answers every statement (as it does unless told otherwise).
  // The router must stay alive until it is unset.
  void RouteReads(ReadRouter* router);

  // The number of idle connections kept for reuse (for tests).
  std::size_t IdleCount() const;
  // The number of connections opened since the pool was made (for tests).
  std::uint64_t OpenedCount() const;

  // The most idle connections kept for reuse: the number of statement
  // threads.
  std::size_t MaxIdle() const;

 private:
  struct Impl;
  DB();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sql
