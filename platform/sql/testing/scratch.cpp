// For tests: scratch databases made and dropped on the test server.

#include "platform/sql/testing/scratch.hpp"

#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::sql::testing {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Must be called before the handle is used again, as the next call on it resets the error.
Error ErrorOf(MYSQL* m) {
  return Error(fmt::format("Error {}: {}", mysql_errno(m), mysql_error(m)));
}

// Closes the handle on every return path, after a failed connect too. Pass it by reference: a copy
// would close the same handle twice.
struct Conn {
  MYSQL* m = nullptr;
  ~Conn() {
    if (m) mysql_close(m);
  }
};

// The handle is stored in `c` before connecting, so the error can still be read from it and the
// caller's Conn frees it. An empty `database` selects none, which is needed before the scratch
// database exists.
Error Connect(Conn& c, const std::string& socket, std::string_view database) {
  c.m = mysql_init(nullptr);
  mysql_optionsv(c.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(c.m, MYSQL_OPT_PROTOCOL, &protocol);
  std::string db(database);
  if (!mysql_real_connect(c.m, "localhost", "root", nullptr, db.empty() ? nullptr : db.c_str(), 0,
                          socket.c_str(), CLIENT_MULTI_STATEMENTS)) {
    return ErrorOf(c.m);
  }
  return Error();
}

}  // namespace

// The socket alone decides whether there is a server; other settings may come back empty, except
// the host, which falls back to loopback.
std::optional<Server> FromEnv() {
  Server s;
  s.socket = Env("QM_TEST_DB_SOCKET");
  if (s.socket.empty()) return std::nullopt;
  s.host = Env("QM_TEST_DB_HOST");
  if (s.host.empty()) s.host = "127.0.0.1";
  s.port = Env("QM_TEST_DB_PORT");
  s.user = Env("QM_TEST_DB_USER");
  s.password = Env("QM_TEST_DB_PASSWORD");
  s.name = Env("QM_TEST_DB_NAME");
  s.datadir = Env("QM_TEST_DB_DATADIR");
  s.source_dir = Env("QM_SOURCE_DIR");
#ifdef QM_DEFAULT_SOURCE_DIR
  // The environment wins over the path built in.
  if (s.source_dir.empty()) s.source_dir = QM_DEFAULT_SOURCE_DIR;
#endif
  return s;
}

Error RootExec(const std::string& socket, std::string_view database, std::string_view sql) {
  Conn c;
  if (Error e = Connect(c, socket, database)) return e;
  if (mysql_real_query(c.m, sql.data(), sql.size()) != 0) return ErrorOf(c.m);
  // Each statement in `sql` has its own result, and the error of a later one shows only in
  // mysql_next_result: above 0 is an error, 0 another result, below 0 the end. For three
  // statements that succeed it returns 0, 0, -1.
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(c.m)) mysql_free_result(r);
    int next = mysql_next_result(c.m);
    if (next > 0) return ErrorOf(c.m);
    if (next < 0) break;
  }
  return Error();
}

// Gives the first column of the first row; no row and NULL both give an empty string. `sql` has to
// be one statement that yields a result set.
Result<std::string> RootQueryValue(const std::string& socket, std::string_view database,
                                   std::string_view sql) {
  Conn c;
  if (Error e = Connect(c, socket, database)) return Fail(e);
  if (mysql_real_query(c.m, sql.data(), sql.size()) != 0) return Fail(ErrorOf(c.m));
  MYSQL_RES* r = mysql_store_result(c.m);
  if (!r) return Fail(ErrorOf(c.m));
  std::string out;
  if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) {
    // Copied by length, so zero bytes survive, and before the result that owns the memory is
    // freed.
    out.assign(row[0], mysql_fetch_lengths(r)[0]);
  }
  mysql_free_result(r);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error("cannot read " + path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::unique_ptr<ScratchDB>> ScratchDB::Create(const Server& server, bool with_schema) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The pid keeps parallel test processes apart, the counter the databases of one process, and the
  // clock makes a clash with leftovers of a reused pid unlikely.
  std::string name = fmt::format("qmt_{}_{}_{}", getpid(), counter++, now % 1000000);
  // Made before the database itself, so that any failure below drops what was created; the
  // destructor's IF EXISTS covers a CREATE that failed.
  std::unique_ptr<ScratchDB> db(new ScratchDB(server, name));
  std::string setup = fmt::format(
      "CREATE DATABASE `{0}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
      "GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'127.0.0.1';"
      "GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'localhost';",
      name, server.user);
  if (Error e = RootExec(server.socket, "", setup)) return Fail(e);
  if (with_schema) {
    auto schema = ReadFile(server.source_dir + "/db/schema.sql");
    if (!schema) return Fail(schema.error());
    if (Error e = db->Exec(*schema)) return Fail(e);
  }
  return db;
}

ScratchDB::~ScratchDB() {
  RootExec(server_.socket, "", fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
}

struct HeldSession::Impl {
  Conn conn;
};

// The connection stays open as long as the returned object, so what `sql` sets up in the session,
// such as a lock or an open transaction, holds until then.
Result<std::unique_ptr<HeldSession>> HeldSession::Open(const std::string& socket,
                                                       std::string_view database,
                                                       std::string_view sql) {
  std::unique_ptr<HeldSession> s(new HeldSession);
  s->impl_ = std::make_unique<Impl>();
  if (Error err = Connect(s->impl_->conn, socket, database)) return Fail(err);
  if (Error err = s->Run(sql)) return Fail(err);
  return s;
}

// Defined where Impl is complete; destroying it closes the connection, which ends the session.
HeldSession::~HeldSession() = default;

// Reads a single result, so pass one statement at a time: a result left unread would make the next
// Run fail.
Error HeldSession::Run(std::string_view sql) {
  MYSQL* m = impl_->conn.m;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return ErrorOf(m);
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  return Error();
}

}  // namespace platform::sql::testing
