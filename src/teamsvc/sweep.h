#pragma once
// The sweep of rows that have outlived their retention: idempotency rows
// 24 hours after they were claimed, sign-in flows an hour after they
// expired, invitations 30 days after they were used or expired. One
// transaction deletes all three, or nothing. The serving command sweeps at
// start and then every hour on a thread of its own. On PostgreSQL, where
// several serving processes may share the database, a sweep runs under an
// advisory lock held for its transaction: while one process sweeps,
// another's sweep does nothing (skipped), so two never run at once.

#include <cstdint>
#include <memory>
#include <thread>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "teamsvc/logger.h"
#include "teamsvc/service.h"

namespace kesh::teamsvc {

inline constexpr Duration kIdempotencyRetention = 24 * kHour;
inline constexpr Duration kLoginFlowGrace = kHour;
inline constexpr Duration kInviteRetention = 720 * kHour;
inline constexpr Duration kSweepEvery = kHour;
// The PostgreSQL advisory lock a sweep holds for its transaction.
inline constexpr int64_t kSweepLockKey = 7310575202336235888;

struct SweepReport {
  Time at;
  int64_t idempotency = 0;
  int64_t login_flows = 0;
  int64_t invites = 0;
  bool skipped = false;  // another process held the sweep's lock; not in JSON

  bool Empty() const { return Total() == 0; }
  int64_t Total() const { return idempotency + login_flows + invites; }
  // "the sweep deleted 1 idempotency key and 3 spent invitations."
  std::string Sentence() const;
  std::string String() const { return Sentence(); }
  LogAttrs LogArgs() const;
};
KESH_JSON_RECORD(SweepReport, KESH_F(at, "at", json::kTimeNano), KESH_F(idempotency, "idempotency"),
                 KESH_F(login_flows, "login_flows"), KESH_F(invites, "invites"));

// One sweep for the time given (the service clock is not read).
[[nodiscard]] Result<SweepReport> Sweep(Service& svc, const Context& ctx, Time now);
// Opens the database (migrating it, with `at` as the time), sweeps once
// for `at`, closes it.
[[nodiscard]] Result<SweepReport> SweepOnce(const std::string& address, Time at);

// The serving command's sweeping: one sweep now, on the caller's thread,
// then one every `every` on a thread of its own until the object goes,
// which cancels a sweep in progress and waits for its rollback. Each sweep
// has 60 s. A failed sweep is logged as "the hourly sweep failed"; one that
// deleted rows logs its sentence.
class Sweeping {
 public:
  Sweeping(Service& svc, const Logger& log, Duration every = kSweepEvery);
  ~Sweeping();
  Sweeping(const Sweeping&) = delete;
  Sweeping& operator=(const Sweeping&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kesh::teamsvc
