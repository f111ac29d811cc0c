#pragma once

// For tests: a GoogleTest fixture with a scratch database of its own.

#include <gtest/gtest.h>

#include <memory>

#include "platform/sql/db.hpp"
#include "platform/sql/testing/scratch.hpp"

namespace platform::sql::testing {

// A GoogleTest fixture with a scratch database of its own (the blog's schema
// loaded) and a pool open on it; skipped when the test command started no
// database server. A fixture that builds on it calls ScratchDBTest::SetUp()
// first and returns when that skipped or failed (IsSkipped(),
// HasFatalFailure()).
class ScratchDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = FromEnv();
    if (!server) GTEST_SKIP() << "QM_TEST_DB_SOCKET is not set: no test database server";
    auto scratch = ScratchDB::Create(*server);
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    auto db = DB::Open(scratch_->config());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  std::unique_ptr<ScratchDB> scratch_;
  std::shared_ptr<DB> db_;
};

}  // namespace platform::sql::testing
