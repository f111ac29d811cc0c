// The database pool opened from the settings.

#include "internal/services/db/db.hpp"

#include "internal/services/limits/limits.hpp"

namespace quillmere::db {

platform::Result<std::shared_ptr<platform::sql::DB>> Init(const interfaces::IEnv& env) {
  platform::sql::Config config;
  config.user = env.GetDBUser();
  config.password = env.GetDBPassword();
  config.host = env.GetDBHost();
  config.port = env.GetDBPort();
  config.database = env.GetDBName();
  platform::sql::Timeouts timeouts;
  timeouts.connect = limits::Limit("DB_CONNECT_TIMEOUT", platform::sql::kConnectTimeout);
  timeouts.read = limits::Limit("DB_READ_TIMEOUT", platform::sql::kReadTimeout);
  timeouts.write = limits::Limit("DB_WRITE_TIMEOUT", platform::sql::kWriteTimeout);
  timeouts.thread_wait = limits::Limit("DB_THREAD_WAIT", platform::sql::kThreadWaitTimeout);
  auto db = platform::sql::DB::Open(std::move(config), timeouts);
  if (!db) return platform::Fail(db.error());
  if (platform::Error err = (*db)->Ping()) return platform::Fail(err);
  return db;
}

}  // namespace quillmere::db
