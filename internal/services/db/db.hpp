#pragma once

// The database pool, opened from the settings at start.

#include <memory>

#include "internal/interfaces/env.hpp"
#include "platform/core/result.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/replicas.hpp"

namespace quillmere::db {

// Opens the database pool from the settings DB_USER, DB_PASSWORD, DB_HOST,
// DB_PORT and DB_NAME (used as they are, untrimmed) and pings the server once.
// On failure the client's error comes back unchanged (a network error, or
// "Error 1045: Access denied ..."), and nothing is kept. Every connection has
// the client's time limits (connect 5 s, read and write 30 s).
platform::Result<std::shared_ptr<platform::sql::DB>> Init(const interfaces::IEnv& env);

// The read replicas DB_REPLICAS names, each logged in to as the primary is
// (DB_USER, DB_PASSWORD, DB_NAME) with the same time limits: null when it is
// empty. Replicas need not answer at start: one that does not is left out
// until it does. A list that cannot be read fails.
platform::Result<std::shared_ptr<platform::sql::Replicas>> InitReplicas(
    const interfaces::IEnv& env, std::shared_ptr<platform::sql::DB> primary);

}  // namespace quillmere::db
