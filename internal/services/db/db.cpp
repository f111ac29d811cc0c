#include "internal/services/db/db.hpp"

namespace quillmere::db {

platform::Result<std::shared_ptr<platform::sql::DB>> Init(const interfaces::IEnv& env) {
  platform::sql::Config config;
  config.user = env.GetDBUser();
  config.password = env.GetDBPassword();
  config.host = env.GetDBHost();
  config.port = env.GetDBPort();
  config.database = env.GetDBName();
  auto db = platform::sql::DB::Open(std::move(config));
  if (!db) return platform::Fail(db.error());
  if (platform::Error err = (*db)->Ping()) return platform::Fail(err);
  return db;
}

}  // namespace quillmere::db
