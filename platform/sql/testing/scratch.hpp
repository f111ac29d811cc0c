#pragma once

// For tests: the test database server and scratch databases on it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/sql/db.hpp"

// Helpers for tests that run against a real MariaDB server: the test command
// starts one and exports QM_TEST_DB_HOST, QM_TEST_DB_PORT, QM_TEST_DB_USER,
// QM_TEST_DB_PASSWORD, QM_TEST_DB_NAME, QM_TEST_DB_SOCKET, QM_TEST_DB_DATADIR
// and QM_SOURCE_DIR. Root is reached through the socket.
namespace platform::sql::testing {

struct Server {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string name;  // the demo database
  std::string socket;
  std::string datadir;
  std::string source_dir;

  // The settings that log in as the application's user to `database`.
  Config ConfigFor(std::string database) const {
    return Config{user, password, host, port, std::move(database)};
  }
};

// The server named by the environment, or nothing when QM_TEST_DB_SOCKET is
// not set.
std::optional<Server> FromEnv();

// Runs `sql` (several statements allowed) as root through `socket`, in
// `database` when it is not empty.
Error RootExec(const std::string& socket, std::string_view database, std::string_view sql);

// Runs one query as root and returns the first column of the first row
// (empty for NULL or no row).
Result<std::string> RootQueryValue(const std::string& socket, std::string_view database,
                                   std::string_view sql);

// A database of its own for one test, with the blog's schema loaded and the
// application's user allowed in; dropped when the object goes.
class ScratchDB {
 public:
  static Result<std::unique_ptr<ScratchDB>> Create(const Server& server, bool with_schema = true);
  ~ScratchDB();

  const std::string& name() const { return name_; }
  Config config() const { return server_.ConfigFor(name_); }
  // Runs statements as root in this database.
  Error Exec(std::string_view sql) const { return RootExec(server_.socket, name_, sql); }
  Result<std::string> Value(std::string_view sql) const {
    return RootQueryValue(server_.socket, name_, sql);
  }

 private:
  ScratchDB(Server server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
};

// A session of root's own in `database` that runs `sql` when made (LOCK
// TABLES t WRITE, say) and keeps it in force until Release or the end of
// the object: what other sessions then wait for.
class HeldSession {
 public:
  static Result<std::unique_ptr<HeldSession>> Open(const std::string& socket,
                                                   std::string_view database, std::string_view sql);
  ~HeldSession();
  // Runs `sql` in the session (UNLOCK TABLES, say).
  Error Run(std::string_view sql);

 private:
  HeldSession() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a file whole.
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform::sql::testing
