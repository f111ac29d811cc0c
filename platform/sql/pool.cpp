// The MariaDB pool: its connections, the threads that run their statements
// without blocking the server's loops, and the time limits of every wait.

#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/cpus.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/detail/errors.hpp"

namespace platform::sql {

namespace asio = boost::asio;

namespace {

using detail::ErrorOf;
using detail::IsClientError;
using detail::kServerGone;
using detail::kServerLost;
using detail::Quote;

// Owning handles: a connection, a statement and a result set are closed
// exactly once, on every path.
struct ConnCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Conn = std::unique_ptr<MYSQL, ConnCloser>;
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultSet = std::unique_ptr<MYSQL_RES, ResultFreer>;

void EnsureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void EnsureThread() {
  thread_local bool ready = false;
  if (!ready) {
    mysql_thread_init();
    ready = true;
  }
}

// An idle connection has nothing to say; a readable socket means the server
// closed it (or sent something unasked), so it cannot be reused.
bool Alive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsTimeType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Prints a date-time value of the binary protocol as the text protocol does:
// "YYYY-MM-DD HH:MM:SS", a fraction only for columns that declare one.
std::string FormatTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  std::string out;
  auto fraction = [&] {
    if (decimals > 0 && decimals <= 6) {
      std::string digits = fmt::format("{:06}", t.second_part);
      out += '.';
      out.append(digits, 0, decimals);
    }
  };
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      out = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
      break;
    case MYSQL_TYPE_TIME:
      out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute,
                        t.second);
      fraction();
      break;
    default:
      out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
      fraction();
      break;
  }
  return out;
}

}  // namespace

// Builds a Rows value cell by cell.
class RowsBuilder {
 public:
  void Column(const char* name, std::size_t length) { rows_.columns_.emplace_back(name, length); }
  bool Text(const char* data, std::size_t length) {
    if (rows_.arena_.size() + length > std::numeric_limits<std::uint32_t>::max()) return false;
    Rows::Cell c;
    c.offset = static_cast<std::uint32_t>(rows_.arena_.size());
    c.length = static_cast<std::uint32_t>(length);
    c.null = false;
    rows_.arena_.append(data, length);
    rows_.cells_.push_back(c);
    return true;
  }
  void Null() { rows_.cells_.push_back(Rows::Cell{}); }
  void Reserve(std::size_t cells) { rows_.cells_.reserve(cells); }
  void ReserveText(std::size_t bytes) { rows_.arena_.reserve(bytes); }
  Rows Take() { return std::move(rows_); }

 private:
  Rows rows_;
};

namespace {

// What one try of a statement gave.
enum class Mode { kQuery, kRow, kExec, kPing };

struct Outcome {
  Error err;
  bool broken = false;     // the connection cannot be used again
  bool retryable = false;  // nothing reached the server: safe to try again
  Rows rows;
  ExecResult exec;
};

// A failed client call: a client error (2000..2999) leaves the connection
// unusable; one that provably sent nothing may be tried again.
Outcome Failure(unsigned no, const char* text, bool nothing_ran) {
  Outcome o;
  o.err = ErrorOf(no, text);
  o.broken = IsClientError(no);
  o.retryable = o.broken && (no == kServerGone || (nothing_ran && no == kServerLost));
  return o;
}

Outcome Failure(MYSQL* m, bool nothing_ran) {
  return Failure(mysql_errno(m), mysql_error(m), nothing_ran);
}

Outcome Failure(MYSQL_STMT* s, bool nothing_ran) {
  return Failure(mysql_stmt_errno(s), mysql_stmt_error(s), nothing_ran);
}

// The parameters of a prepared statement, bound in place to the arguments'
// own storage: `args` must outlive the execute.
class ParamBinds {
 public:
  explicit ParamBinds(const std::vector<Arg>& args) : binds_(args.size()), lengths_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      std::visit(
          [&](auto&& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<std::int64_t*>(&v);
            } else {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = v.size();
              lengths_[i] = v.size();
              b.length = &lengths_[i];
            }
          },
          args[i].value());
    }
  }

  bool empty() const { return binds_.empty(); }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

// The result columns of a prepared statement, each bound to a buffer of its
// own: integers as 64-bit values, date-times as MYSQL_TIME, everything else
// as text sized by the stored result's longest value. Append turns the
// fetched value of a column into the text the text protocol would send.
class ResultBinds {
 public:
  explicit ResultBinds(MYSQL_RES* meta)
      : n_(mysql_num_fields(meta)), fields_(mysql_fetch_fields(meta)), cols_(n_), binds_(n_) {
    for (unsigned i = 0; i < n_; ++i) {
      MYSQL_BIND& bind = binds_[i];
      std::memset(&bind, 0, sizeof bind);
      Column& c = cols_[i];
      bind.is_null = &c.is_null;
      bind.length = &c.length;
      bind.error = &c.error;
      if (IsIntegerType(fields_[i].type)) {
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &c.integer;
        bind.is_unsigned = (fields_[i].flags & UNSIGNED_FLAG) != 0;
      } else if (IsTimeType(fields_[i].type)) {
        bind.buffer_type =
            fields_[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields_[i].type;
        bind.buffer = &c.time;
        bind.buffer_length = sizeof c.time;
      } else {
        c.text.resize(std::max<unsigned long>(fields_[i].max_length, 1));
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = c.text.data();
        bind.buffer_length = c.text.size();
      }
    }
  }

  unsigned size() const { return n_; }
  const MYSQL_FIELD& field(unsigned i) const { return fields_[i]; }
  MYSQL_BIND* data() { return binds_.data(); }

  // Adds column `i` of the row just fetched to `b`. A failed call to the
  // client is an error Outcome; a result too large for Rows is one too.
  std::optional<Outcome> Append(MYSQL_STMT* s, unsigned i, RowsBuilder& b) {
    Column& c = cols_[i];
    if (c.is_null) {
      b.Null();
      return std::nullopt;
    }
    bool ok = true;
    if (IsIntegerType(fields_[i].type)) {
      char digits[24];
      auto res = binds_[i].is_unsigned ? std::to_chars(digits, digits + sizeof digits,
                                                       static_cast<std::uint64_t>(c.integer))
                                       : std::to_chars(digits, digits + sizeof digits, c.integer);
      ok = b.Text(digits, static_cast<std::size_t>(res.ptr - digits));
    } else if (IsTimeType(fields_[i].type)) {
      std::string t = FormatTime(c.time, fields_[i].type, fields_[i].decimals);
      ok = b.Text(t.data(), t.size());
    } else if (c.length > c.text.size()) {
      // Longer than the buffer: fetch the whole value again.
      std::string whole(c.length, '\0');
      MYSQL_BIND one;
      std::memset(&one, 0, sizeof one);
      unsigned long len = 0;
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = whole.data();
      one.buffer_length = whole.size();
      one.length = &len;
      if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return Failure(s, false);
      ok = b.Text(whole.data(), std::min<std::size_t>(len, whole.size()));
    } else {
      ok = b.Text(c.text.data(), c.length);
    }
    if (!ok) return TooLarge();
    return std::nullopt;
  }

  static Outcome TooLarge() {
    Outcome o;
    o.err = Error("sql: result too large");
    return o;
  }

 private:
  struct Column {
    std::int64_t integer = 0;
    MYSQL_TIME time{};
    std::string text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  unsigned n_;
  MYSQL_FIELD* fields_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
};

// Reads the stored rows of an executed statement through its bound result
// columns; a single-row query keeps at most the first.
Outcome FetchRows(MYSQL_STMT* s, const Context& ctx, Mode mode, ResultBinds& cols) {
  RowsBuilder b;
  for (unsigned i = 0; i < cols.size(); ++i)
    b.Column(cols.field(i).name, cols.field(i).name_length);
  std::uint64_t total = mysql_stmt_num_rows(s);
  if (mode == Mode::kRow) total = std::min<std::uint64_t>(total, 1);
  b.Reserve(static_cast<std::size_t>(total) * cols.size());
  for (std::uint64_t r = 0; r < total; ++r) {
    if (ctx.Cancelled()) {
      Outcome o;
      o.err = CancelledError;
      return o;
    }
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return Failure(s, false);
    for (unsigned i = 0; i < cols.size(); ++i) {
      if (auto failed = cols.Append(s, i, b)) return std::move(*failed);
    }
  }
  Outcome o;
  o.rows = b.Take();
  return o;
}

// Whole seconds for Connector/C's time limits, at least one (zero would mean
// no limit at all).
unsigned WholeSeconds(std::chrono::milliseconds d) {
  auto s = (d.count() + 999) / 1000;
  return static_cast<unsigned>(std::clamp<std::int64_t>(s, 1, 24 * 3600));
}

// The connection a statement with a deadline is using, so that the deadline
// can cut its wait short: shutting the socket down makes the call blocked on
// it return at once with a lost connection (which is then dropped). The
// statement's thread registers the connection before it sends anything and
// withdraws it before the connection is closed or kept for reuse, so the
// descriptor shut down is always that connection's own.
class Interrupter {
 public:
  // Marks `m` as in use; false when the deadline has come already.
  bool Enter(MYSQL* m) {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fd_ = static_cast<int>(mysql_get_socket(m));
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool fired_ = false;
};

// Enters a connection for a statement's time and leaves it on every way
// out; declared after the connection, so it leaves before the connection
// closes.
class Entered {
 public:
  Entered(Interrupter* w, MYSQL* m) : w_(w), ok_(w == nullptr || w->Enter(m)) {}
  ~Entered() { Leave(); }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  bool ok() const { return ok_; }
  void Leave() {
    if (w_ != nullptr && ok_) w_->Leave();
    ok_ = false;
  }

 private:
  Interrupter* w_;
  bool ok_;
};

// The time left until the context's deadline; none without a deadline.
std::optional<std::chrono::milliseconds> TimeLeft(const Context& ctx) {
  if (!ctx.HasDeadline()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ctx.Deadline() - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

Outcome Expired() {
  Outcome o;
  o.err = DeadlineError;
  o.broken = true;
  return o;
}

}  // namespace

struct DB::Impl {
  Config config;
  Timeouts timeouts;
  unsigned port = 0;
  asio::thread_pool pool;
  mutable std::mutex mu;
  std::vector<Conn> idle;
  // At most one connection per statement thread is ever in use, so keeping
  // that many idle covers any load.
  const std::size_t max_idle;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<ReadRouter*> router{nullptr};

  Impl(Config c, Timeouts t, unsigned p, std::size_t threads)
      : config(std::move(c)), timeouts(t), port(p), pool(threads), max_idle(threads) {}

  ~Impl() { pool.join(); }

  platform::Result<Conn> Connect(const Context& ctx) {
    EnsureThread();
    Conn m(mysql_init(nullptr));
    if (m == nullptr) return Fail(Error("sql: out of memory"));
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    my_bool off = 0;
    mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &off);
    // A server that stops answering ends the statement with the client's
    // error instead of holding its request and a pool thread for good.
    // Within the context's deadline, too: a server that accepts and never
    // greets holds a connect this long.
    auto left = TimeLeft(ctx);
    unsigned connect_s = WholeSeconds(left ? std::min(timeouts.connect, *left) : timeouts.connect);
    unsigned read_s = WholeSeconds(timeouts.read);
    unsigned write_s = WholeSeconds(timeouts.write);
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_s);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_s);
    const char* db = config.database.empty() ? nullptr : config.database.c_str();
    if (mysql_real_connect(m.get(), config.host.c_str(), config.user.c_str(),
                           config.password.c_str(), db, port, nullptr, 0) == nullptr) {
      return Fail(ErrorOf(mysql_errno(m.get()), mysql_error(m.get())));
    }
    opened.fetch_add(1, std::memory_order_relaxed);
    return m;
  }

  // An idle connection that is still alive, or none; dead ones are closed.
  Conn TakeIdle() {
    for (;;) {
      Conn m;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        m = std::move(idle.back());
        idle.pop_back();
      }
      if (Alive(m.get())) return m;
    }
  }

  // Keeps `m` for reuse unless enough are idle already; then it is closed,
  // outside the lock (closing says goodbye to the server).
  void Release(Conn m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(std::move(m));
        return;
      }
    }
    m.reset();
  }

  // Runs one statement: on an idle connection if one is alive, else on a new
  // one; once more on a new connection when the first try met a broken
  // connection before anything ran.
  //
  // With an interrupter (a statement with a deadline), the connection is
  // registered with it while the statement uses it; one cut by the deadline
  // ends the statement with DeadlineError and is not tried again.
  Outcome Run(const Context& ctx, Mode mode, std::string_view sql, const std::vector<Arg>& args,
              Interrupter* w = nullptr) {
    EnsureThread();
    Outcome out;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto m = Acquire(ctx, attempt);
      if (!m) {
        out = Outcome{};
        out.err = m.error();
        return out;
      }
      Entered entered(w, m->get());
      if (!entered.ok()) return Expired();
      out = Once(m->get(), ctx, mode, sql, args);
      entered.Leave();
      if (w != nullptr && w->Fired() && out.err) return Expired();
      if (out.broken) {
        if (out.retryable) continue;
        return out;
      }
      Release(std::move(*m));
      return out;
    }
    return out;
  }

  // The connection of try `attempt`: on the first, an idle one that is still
  // alive, else (and on every later try) a new one; the cancellation or the
  // connect failure otherwise.
  platform::Result<Conn> Acquire(const Context& ctx, int attempt) {
    if (ctx.Cancelled()) return Fail(CancelledError);
    if (auto left = TimeLeft(ctx); left && left->count() == 0) return Fail(DeadlineError);
    Conn m = attempt == 0 ? TakeIdle() : nullptr;
    if (m != nullptr) return m;
    return Connect(ctx);
  }

  // A transaction: begun on an idle or new connection (tried once more on a
  // new connection when the begin met a broken one), its statements run in
  // order, committed; rolled back at the first failure.
  Outcome Transact(const Context& ctx, const std::vector<Statement>& statements,
                   std::vector<ExecResult>& results, Interrupter* w = nullptr) {
    EnsureThread();
    static const std::vector<Arg> kNoArgs;
    for (int attempt = 0;; ++attempt) {
      auto acquired = Acquire(ctx, attempt);
      if (!acquired) {
        Outcome o;
        o.err = acquired.error();
        return o;
      }
      Conn m = std::move(*acquired);
      Entered entered(w, m.get());
      if (!entered.ok()) return Expired();
      auto keep = [&] {
        entered.Leave();
        Release(std::move(m));
      };
      auto cut = [&](Outcome o) { return w != nullptr && w->Fired() && o.err ? Expired() : o; };
      Outcome begin = Plain(m.get(), ctx, Mode::kExec, "START TRANSACTION");
      if (begin.err) {
        if (begin.broken && begin.retryable && attempt == 0 && !(w && w->Fired())) continue;
        if (!begin.broken) keep();
        return cut(std::move(begin));
      }
      results.clear();
      for (const Statement& st : statements) {
        Outcome o = Once(m.get(), ctx, Mode::kExec, st.sql, st.args.empty() ? kNoArgs : st.args);
        if (o.err) {
          // A broken connection is dropped: the server rolls back by itself.
          if (!o.broken && !Plain(m.get(), ctx, Mode::kExec, "ROLLBACK").err) keep();
          return cut(std::move(o));
        }
        results.push_back(o.exec);
      }
      Outcome commit = Plain(m.get(), ctx, Mode::kExec, "COMMIT");
      if (!commit.broken) keep();
      return cut(std::move(commit));
    }
  }

  Outcome Once(MYSQL* m, const Context& ctx, Mode mode, std::string_view sql,
               const std::vector<Arg>& args) {
    if (mode == Mode::kPing) {
      Outcome o;
      if (mysql_ping(m) != 0) o = Failure(m, true);
      return o;
    }
    if (args.empty()) return Plain(m, ctx, mode, sql);
    return Prepared(m, ctx, mode, sql, args);
  }

  // A statement without arguments, sent as a text query.
  Outcome Plain(MYSQL* m, const Context& ctx, Mode mode, std::string_view sql) {
    Outcome o;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return Failure(m, false);
    ResultSet res(mysql_store_result(m));
    if (res == nullptr && mysql_field_count(m) != 0) return Failure(m, false);
    if (res == nullptr) {
      o.exec.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m));
      o.exec.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m));
    } else if (mode != Mode::kExec) {
      RowsBuilder b;
      unsigned n = mysql_num_fields(res.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
      for (unsigned i = 0; i < n; ++i) b.Column(fields[i].name, fields[i].name_length);
      std::uint64_t total = mysql_num_rows(res.get());
      if (mode == Mode::kRow) total = std::min<std::uint64_t>(total, 1);
      b.Reserve(static_cast<std::size_t>(total) * n);
      // The texts go into one block sized in advance: the stored result
      // already holds every length.
      std::size_t bytes = 0;
      for (std::uint64_t r = 0; r < total && mysql_fetch_row(res.get()) != nullptr; ++r) {
        unsigned long* lengths = mysql_fetch_lengths(res.get());
        for (unsigned i = 0; i < n; ++i) bytes += lengths[i];
      }
      mysql_data_seek(res.get(), 0);
      b.ReserveText(bytes);
      for (std::uint64_t r = 0; r < total; ++r) {
        if (ctx.Cancelled()) {
          o.err = CancelledError;
          return o;
        }
        MYSQL_ROW row = mysql_fetch_row(res.get());
        if (row == nullptr) break;
        unsigned long* lengths = mysql_fetch_lengths(res.get());
        for (unsigned i = 0; i < n; ++i) {
          if (row[i] == nullptr) {
            b.Null();
          } else if (!b.Text(row[i], lengths[i])) {
            return ResultBinds::TooLarge();
          }
        }
      }
      o.rows = b.Take();
    }
    res.reset();
    // Results of further statements (a procedure call) are drained so the
    // connection stays in step.
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) > 0) {
        Outcome e = Failure(m, false);
        e.broken = true;  // out of step with the server
        e.retryable = false;
        return e;
      }
      ResultSet extra(mysql_store_result(m));
    }
    return o;
  }

  // A statement with arguments: prepared, executed with bound parameters,
  // its rows read, then closed.
  Outcome Prepared(MYSQL* m, const Context& ctx, Mode mode, std::string_view sql,
                   const std::vector<Arg>& args) {
    Stmt s(mysql_stmt_init(m));
    if (s == nullptr) return Failure(m, true);
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return Failure(s.get(), true);
    unsigned long want = mysql_stmt_param_count(s.get());
    if (want != args.size()) {
      Outcome o;
      o.err = Error(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
      return o;
    }
    ParamBinds params(args);
    if (!params.empty() && mysql_stmt_bind_param(s.get(), params.data()) != 0) {
      Outcome o = Failure(s.get(), true);
      o.broken = false;
      return o;
    }
    my_bool update_max = 1;
    mysql_stmt_attr_set(s.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_execute(s.get()) != 0) return Failure(s.get(), false);

    ResultSet meta(mysql_stmt_result_metadata(s.get()));
    if (meta == nullptr) {
      Outcome o;
      o.exec.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s.get()));
      o.exec.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(s.get()));
      return o;
    }
    if (mysql_stmt_store_result(s.get()) != 0) return Failure(s.get(), false);
    if (mode == Mode::kExec) {
      mysql_stmt_free_result(s.get());
      return Outcome{};
    }
    ResultBinds cols(meta.get());
    if (mysql_stmt_bind_result(s.get(), cols.data()) != 0) {
      Outcome e = Failure(s.get(), false);
      e.broken = false;
      return e;
    }
    return FetchRows(s.get(), ctx, mode, cols);
  }
};

namespace {

// Runs `fn` on `pool` and resumes the caller with its result on the
// caller's executor; `busy` instead when no thread of the pool has taken it
// within `wait`. Whichever comes first wins, exactly once: a task the wait
// gave up on never runs.
//
// With a deadline, the wait for a thread ends by the deadline too, and a
// task a thread has taken that has not answered by then is given up on as
// well: the caller gets `expired` at once, and the task's interrupter
// shuts down the connection it waits on, so its thread is soon free. `fn`
// therefore owns everything it uses (never the caller's frame, which may be
// gone before it ends).
//
// The caller's side (its handler, its timer) lives in `Caller`, touched on
// the caller's executor only, which one thread runs (every event loop here
// is an io_context run by one thread). The pool's thread reaches it only
// after it took the task, and then hands it back with the result in a
// handler posted to that executor, keeping no copy of anything of the
// caller's event loop: once the caller has its answer, that loop may be
// gone (a test's loop ends with its last statement).
template <class R, class F>
struct OffloadTask {
  enum : int { kQueued, kTaken, kGivenUp, kDone };
  template <class Handler>
  struct Caller {
    asio::any_io_executor ex;
    asio::steady_timer timer;
    asio::any_io_executor work;  // keeps the caller's loop running meanwhile
    std::optional<Handler> handler;
    Caller(asio::any_io_executor ex, Handler h)
        : ex(ex),
          timer(ex),
          work(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void Complete(R result) {
      auto to = asio::get_associated_executor(*handler, ex);
      asio::post(to, [h = std::move(*handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
      handler.reset();
      work = asio::any_io_executor();
    }
  };
};

template <class R, class F>
asio::awaitable<R> Offload(asio::thread_pool& pool, std::chrono::milliseconds wait,
                           const Context& ctx, F fn, R busy, R expired) {
  using Clock = std::chrono::steady_clock;
  const bool has_deadline = ctx.HasDeadline();
  const Clock::time_point deadline = has_deadline ? ctx.Deadline() : Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  if (has_deadline && deadline <= now) co_return expired;
  const bool wait_is_deadline = has_deadline && deadline <= now + wait;
  const Clock::time_point wait_until = wait_is_deadline ? deadline : now + wait;

  auto initiate = [&pool, wait_until, wait_is_deadline, has_deadline, deadline](auto handler, F fn,
                                                                                R busy, R expired) {
    using Handler = decltype(handler);
    using Base = OffloadTask<R, F>;
    using Caller = typename Base::template Caller<Handler>;
    struct Task {
      // The state is set here, not by a default member initialiser, which
      // clang 14 cannot generate in this local class.
      explicit Task(F f) : state(Base::kQueued), fn(std::move(f)) {}
      std::atomic<int> state;
      F fn;
      Interrupter interrupter;
      std::shared_ptr<Caller> caller;  // moved out by whoever wins
      R busy, expired;
      bool wait_is_deadline = false;
      bool has_deadline = false;
      Clock::time_point deadline;
    };
    // The handler keeps the caller's side alive itself: whoever wins the
    // task moves `task->caller` out, perhaps on the pool's thread while this
    // runs, so a handler that wins nothing must not read it.
    struct OnTimer {
      std::shared_ptr<Task> task;
      std::shared_ptr<Caller> caller;
      void operator()(boost::system::error_code ec) {
        if (ec) return;  // the answer came first
        int state = Base::kQueued;
        if (task->state.compare_exchange_strong(state, Base::kGivenUp)) {
          std::shared_ptr<Caller> c = std::move(task->caller);
          c->Complete(std::move(task->wait_is_deadline ? task->expired : task->busy));
          return;
        }
        if (state != Base::kTaken || !task->has_deadline) return;
        if (Clock::now() < task->deadline) {
          // Taken in time: now the deadline bounds its answer. An answer
          // that came meanwhile cancels this wait when it is delivered.
          caller->timer.expires_at(task->deadline);
          caller->timer.async_wait(OnTimer{task, caller});
          return;
        }
        if (!task->state.compare_exchange_strong(state, Base::kGivenUp)) return;
        task->interrupter.Fire();
        std::shared_ptr<Caller> c = std::move(task->caller);
        c->Complete(std::move(task->expired));
      }
    };
    auto ex = asio::get_associated_executor(handler);
    auto task = std::make_shared<Task>(std::move(fn));
    task->caller = std::make_shared<Caller>(ex, std::move(handler));
    task->busy = std::move(busy);
    task->expired = std::move(expired);
    task->wait_is_deadline = wait_is_deadline;
    task->has_deadline = has_deadline;
    task->deadline = deadline;
    Caller& caller = *task->caller;
    caller.timer.expires_at(wait_until);
    caller.timer.async_wait(OnTimer{task, task->caller});
    asio::post(pool, [task]() mutable {
      int queued = Base::kQueued;
      if (!task->state.compare_exchange_strong(queued, Base::kTaken)) return;
      R result = task->fn(task->has_deadline ? &task->interrupter : nullptr);
      int taken = Base::kTaken;
      if (!task->state.compare_exchange_strong(taken, Base::kDone)) return;  // given up on
      std::shared_ptr<Caller> c = std::move(task->caller);
      const asio::any_io_executor& ex = c->ex;
      asio::post(ex, [c = std::move(c), r = std::move(result)]() mutable {
        c->timer.cancel();
        c->Complete(std::move(r));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      initiate, asio::use_awaitable, std::move(fn), std::move(busy), std::move(expired));
}

// Two statement threads per usable CPU, within 8 to 64.
std::size_t PoolThreads() { return std::clamp<std::size_t>(2 * platform::UsableCpus(), 8, 64); }

}  // namespace

DB::DB() = default;

DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(Config config, Timeouts timeouts) {
  unsigned port = 0;
  if (!config.port.empty()) {
    const char* b = config.port.data();
    const char* e = b + config.port.size();
    auto [p, ec] = std::from_chars(b, e, port);
    if (ec != std::errc() || p != e || port > 65535) {
      return Fail(Error(fmt::format("sql: invalid port {}", Quote(config.port))));
    }
  }
  EnsureLibrary();
  std::shared_ptr<DB> db(new DB());
  db->impl_ = std::make_unique<Impl>(std::move(config), timeouts, port, PoolThreads());
  return db;
}

Error DB::Ping() {
  static const std::vector<Arg> kNoArgs;
  return impl_->Run(Context(), Mode::kPing, {}, kNoArgs).err;
}

void DB::RouteReads(ReadRouter* router) { impl_->router.store(router); }

// The tasks are made before the co_await expressions that hand them over
// (g++ 12 destroys temporaries with non-trivial members of such an
// expression twice).

asio::awaitable<Result<Rows>> DB::Query(Context ctx, std::string_view sql, std::vector<Arg> args) {
  Impl* impl = impl_.get();
  if (ReadRouter* router = ctx.ReplicaReads() ? impl->router.load() : nullptr) {
    co_return co_await router->Query(std::move(ctx), sql, std::move(args));
  }
  auto task = [impl, ctx, sql = std::string(sql),
               args = std::move(args)](Interrupter* w) -> Result<Rows> {
    Outcome o = impl->Run(ctx, Mode::kQuery, sql, args, w);
    if (o.err) return Fail(o.err);
    return std::move(o.rows);
  };
  Result<Rows> busy = Fail(BusyError), expired = Fail(DeadlineError);
  co_return co_await Offload<Result<Rows>>(impl->pool, impl->timeouts.thread_wait, ctx,
                                           std::move(task), std::move(busy), std::move(expired));
}

asio::awaitable<Row> DB::QueryRow(Context ctx, std::string_view sql, std::vector<Arg> args) {
  Impl* impl = impl_.get();
  if (ReadRouter* router = ctx.ReplicaReads() ? impl->router.load() : nullptr) {
    co_return co_await router->QueryRow(std::move(ctx), sql, std::move(args));
  }
  auto task = [impl, ctx, sql = std::string(sql), args = std::move(args)](Interrupter* w) -> Row {
    Outcome o = impl->Run(ctx, Mode::kRow, sql, args, w);
    if (o.err) return Row(o.err);
    return Row(std::move(o.rows));
  };
  Row busy(BusyError), expired(DeadlineError);
  co_return co_await Offload<Row>(impl->pool, impl->timeouts.thread_wait, ctx, std::move(task),
                                  std::move(busy), std::move(expired));
}

asio::awaitable<Result<ExecResult>> DB::Exec(Context ctx, std::string_view sql,
                                             std::vector<Arg> args) {
  Impl* impl = impl_.get();
  auto task = [impl, ctx, sql = std::string(sql),
               args = std::move(args)](Interrupter* w) -> Result<ExecResult> {
    Outcome o = impl->Run(ctx, Mode::kExec, sql, args, w);
    if (o.err) return Fail(o.err);
    return o.exec;
  };
  Result<ExecResult> busy = Fail(BusyError), expired = Fail(DeadlineError);
  co_return co_await Offload<Result<ExecResult>>(impl->pool, impl->timeouts.thread_wait, ctx,
                                                 std::move(task), std::move(busy),
                                                 std::move(expired));
}

asio::awaitable<Result<std::vector<ExecResult>>> DB::Transaction(
    Context ctx, std::vector<Statement> statements) {
  Impl* impl = impl_.get();
  // The statements' texts are the caller's: the task keeps copies.
  auto texts = std::make_shared<std::vector<std::string>>();
  texts->reserve(statements.size());
  for (Statement& st : statements) {
    texts->emplace_back(st.sql);
    st.sql = texts->back();
  }
  auto task = [impl, ctx, texts, statements = std::move(statements)](
                  Interrupter* w) -> Result<std::vector<ExecResult>> {
    std::vector<ExecResult> results;
    Outcome o = impl->Transact(ctx, statements, results, w);
    if (o.err) return Fail(o.err);
    return results;
  };
  Result<std::vector<ExecResult>> busy = Fail(BusyError), expired = Fail(DeadlineError);
  co_return co_await Offload<Result<std::vector<ExecResult>>>(
      impl->pool, impl->timeouts.thread_wait, ctx, std::move(task), std::move(busy),
      std::move(expired));
}

std::size_t DB::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

std::size_t DB::MaxIdle() const { return impl_->max_idle; }

std::uint64_t DB::OpenedCount() const { return impl_->opened.load(std::memory_order_relaxed); }

}  // namespace platform::sql
