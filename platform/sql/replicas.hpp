#pragma once

// Read replicas of a MariaDB primary, kept causal by GTID.
//
// Reads made with a context that allows them (Context::WithReplicaReads) go
// to a replica chosen in turn among those fit to answer; every other
// statement, and every write, goes to the primary. A replica is fit when it
// answers and has applied the position last required (Require), which the
// caller sets, before its readers can see them, for every change it has to
// show: so no read made after Require sees the store as it was before that
// position. Until a replica has applied it, the primary answers.
//
// A background thread checks every replica once per `check_interval` (and
// at once after each Require): it reads the primary's position and waits on
// each replica, at most `max_lag`, with MASTER_GTID_WAIT until the replica
// has applied it. A replica that is down, refuses, or has not got there in
// time is left out until a later check finds it fit again; the time it took
// is its lag. The log says when a replica is left out and when it is back.
//
// A read that a replica fails with a fault of its connection (it died, it
// stopped answering) is answered by the primary instead, and the replica is
// left out at once; a read the primary fails that way is answered by a
// replica that answers, whatever position it has reached (while the primary
// is down, the replicas' data is the newest there is).
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sql/db.hpp"

namespace platform::sql {

struct ReplicaOptions {
  // The most a replica may lag behind the primary and still answer reads,
  // and the longest wait for it to apply a required position.
  std::chrono::milliseconds max_lag{1000};
  // How often every replica is checked.
  std::chrono::milliseconds check_interval{1000};
};

// One replica as the last check found it.
struct ReplicaStatus {
  std::string address;       // host:port
  bool in_use = false;       // answers reads now
  std::int64_t lag_ms = -1;  // the time the last check took to see it applied the
                             // primary's position; -1 when it did not
  std::string error;         // why it is left out; empty while in use
  std::uint64_t reads = 0;   // reads it has answered
};

class Replicas final : public ReadRouter {
 public:
  // Makes one pool per replica, with the primary's time limits, and starts
  // the checks; reads go to the primary until a replica has passed one. The
  // reads of `primary` whose context allows it are routed from then on. The
  // caller keeps `primary` alive for as long as this lives.
  static Result<std::shared_ptr<Replicas>> Open(std::shared_ptr<DB> primary,
                                                std::vector<Config> replicas, Timeouts timeouts,
                                                ReplicaOptions options = {});
  // Stops routing and the checks.
  ~Replicas() override;

  // The primary's position now (@@gtid_binlog_pos): read after a write
  // commits, it covers that write and every one before it.
  boost::asio::awaitable<Result<std::string>> PrimaryPosition(Context ctx);

  // From now on only replicas that have applied `position` answer reads; a
  // check starts at once. A position that is empty changes nothing.
  void Require(std::string position);

  std::vector<ReplicaStatus> Status() const;

  // The replicas' pools, in the order given (for tests).
  const std::vector<std::shared_ptr<DB>>& Pools() const;

  // ReadRouter.
  boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                             std::vector<Arg> args) override;
  boost::asio::awaitable<Row> QueryRow(Context ctx, std::string_view sql,
                                       std::vector<Arg> args) override;

  struct Impl;

 private:
  explicit Replicas(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Parses DB_REPLICAS: host:port entries separated by commas (spaces around
// them ignored; [v6]:port for an IPv6 address), each logged in as `base`
// (user, password, database). Empty text: no replicas.
Result<std::vector<Config>> ParseReplicaList(std::string_view text, const Config& base);

}  // namespace platform::sql
