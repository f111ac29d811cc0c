// The database pool opened from the settings.

#include "internal/services/db/db.hpp"

#include "internal/services/limits/limits.hpp"

namespace quillmere::db {

namespace {

// The primary pool and the replicas both start from these values: Init opens the pool with them,
// and InitReplicas passes them to ParseReplicaList beside the list.
platform::sql::Config ConfigOf(const interfaces::IEnv& env) {
  platform::sql::Config config;
  config.user = env.GetDBUser();
  config.password = env.GetDBPassword();
  config.host = env.GetDBHost();
  config.port = env.GetDBPort();
  config.database = env.GetDBName();
  return config;
}

platform::sql::Timeouts TimeoutsInForce() {
  platform::sql::Timeouts timeouts;
  // Each time limit is looked up under its setting's name, with the client's own constant passed
  // along as the value to start from.
  timeouts.connect = limits::Limit("DB_CONNECT_TIMEOUT", platform::sql::kConnectTimeout);
  timeouts.read = limits::Limit("DB_READ_TIMEOUT", platform::sql::kReadTimeout);
  timeouts.write = limits::Limit("DB_WRITE_TIMEOUT", platform::sql::kWriteTimeout);
  timeouts.thread_wait = limits::Limit("DB_THREAD_WAIT", platform::sql::kThreadWaitTimeout);
  return timeouts;
}

}  // namespace

platform::Result<std::shared_ptr<platform::sql::DB>> Init(const interfaces::IEnv& env) {
  auto db = platform::sql::DB::Open(ConfigOf(env), TimeoutsInForce());
  if (!db) return platform::Fail(db.error());
  // Opening is not taken as proof that the server answers. When the ping fails, the local handle
  // goes away on return and the caller gets only the error.
  if (platform::Error err = (*db)->Ping()) return platform::Fail(err);
  return db;
}

platform::Result<std::shared_ptr<platform::sql::Replicas>> InitReplicas(
    const interfaces::IEnv& env, std::shared_ptr<platform::sql::DB> primary) {
  auto list = platform::sql::ParseReplicaList(env.GetDBReplicas(), ConfigOf(env));
  if (!list) return platform::Fail(list.error());
  // This is a success that holds a null pointer, so a caller must check the result first and then
  // the pointer.
  if (list->empty()) return std::shared_ptr<platform::sql::Replicas>();
  platform::sql::ReplicaOptions options;
  // The freshly built options supply their own values as the fallbacks here.
  options.max_lag = limits::Limit("DB_REPLICA_MAX_LAG", options.max_lag);
  options.check_interval = limits::Limit("DB_REPLICA_CHECK_INTERVAL", options.check_interval);
  return platform::sql::Replicas::Open(std::move(primary), std::move(*list), TimeoutsInForce(),
                                       options);
}

}  // namespace quillmere::db
