/*
 * Runs Init against a real test database server, first with the server's own settings and then
 * with one setting spoilt at a time, and matches the start of the error text. The fixture copies
 * the server's settings into a Settings object before each test, and the tests change that object
 * or a copy of it before they call Init. Without a test server the tests are skipped.
 */
#include "internal/services/db/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/testing/scratch.hpp"

namespace quillmere::db {
namespace {

using ::testing::StartsWith;

// Settings as the settings file would give them; only the DB_* keys matter.
class Settings final : public interfaces::IEnv {
 public:
  // The getters return references, so the values live in members; the keys that have nothing to do
  // with the database share the one empty string.
  std::string user, password, host, port, name, empty;
  const std::string& GetAdminEmail() const override { return empty; }
  const std::string& GetAdminPassword() const override { return empty; }
  const std::string& GetAdminUser() const override { return empty; }
  const std::string& GetAppPort() const override { return empty; }
  const std::string& GetDBHost() const override { return host; }
  const std::string& GetDBName() const override { return name; }
  const std::string& GetDBPassword() const override { return password; }
  const std::string& GetDBPort() const override { return port; }
  const std::string& GetDBUser() const override { return user; }
  const std::string& GetSMTPHost() const override { return empty; }
  const std::string& GetSMTPPassword() const override { return empty; }
  const std::string& GetSMTPPort() const override { return empty; }
  const std::string& GetSMTPUser() const override { return empty; }
  const std::string& GetStaticVersion() const override { return empty; }
  bool IsGAEnabled() const override { return false; }
};

class DBInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = platform::sql::testing::FromEnv();
    // GTEST_SKIP returns from SetUp, so server is not dereferenced below, and GoogleTest then
    // leaves out the test body.
    if (!server) GTEST_SKIP() << "QM_TEST_DB_SOCKET is not set: no test database server";
    env_.user = server->user;
    env_.password = server->password;
    env_.host = server->host;
    env_.port = server->port;
    env_.name = server->name;
  }
  Settings env_;
};

TEST_F(DBInitTest, OpensAndPingsLeavingOneIdleConnection) {
  auto db = Init(env_);
  ASSERT_TRUE(db) << db.error().Text();
  // One ping needs one connection, which must be back in the pool once Init returns: opened 1,
  // idle 1.
  EXPECT_EQ((*db)->OpenedCount(), 1u);
  EXPECT_EQ((*db)->IdleCount(), 1u);
}

TEST_F(DBInitTest, RefusedLoginComesBackAsTheServerError) {
  env_.password += "x";
  auto db = Init(env_);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Text(), StartsWith("Error 1045: Access denied for user '"));
}

TEST_F(DBInitTest, SettingsAreUsedUntrimmed) {
  // Each round starts from a fresh copy, so only one field carries the leading blank; if Init
  // trimmed it, the login would succeed and the test would fail.
  for (auto field : {&Settings::user, &Settings::password}) {
    Settings env = env_;
    env.*field = " " + env.*field;
    auto db = Init(env);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Text(), StartsWith("Error 1045: "));
  }
  Settings env = env_;
  env.port += " ";
  EXPECT_FALSE(Init(env));
  env = env_;
  env.name += " ";
  auto db = Init(env);
  ASSERT_FALSE(db);
  // The trailing blank reaches the server.
  EXPECT_THAT(db.error().Text(),
              StartsWith("Error 1102: Incorrect database name '" + env.name + "'"));
}

TEST_F(DBInitTest, ServerThatDoesNotAnswerFailsTheStart) {
  env_.port = std::to_string(1);  // nothing listens on a privileged port here
  auto db = Init(env_);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Text(), StartsWith("Error 2002: Can't connect to server on '127.0.0.1'"));
}

}  // namespace
}  // namespace quillmere::db
