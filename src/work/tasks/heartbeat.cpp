// The heartbeat verb.

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/detail.h"
#include "work/tasks/folds.h"
#include "work/mirror/issue_ended.h"
#include "work/mirror/issue_labels.h"
#include "work/mirror/issue_ended.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/plans/plans.h"
#include "work/core/requests.h"
#include "work/core/verdicts.h"

namespace kesh::work {
// Renews the lease on the session's live attempt and, in the same transaction, touches the task,
// ticks off findings and appends the event. The reply is built inside that transaction but
// returned only when it succeeds.
Result<HeartbeatReply> Tasks::Heartbeat(const Context& ctx, HeartbeatReq req) {
  KESH_TRY(core_.refuseIfEnded(req.Session, req.Task, "hold a claim on " + req.Task));
  // A zero or negative lease in the request means the core's default length.
  const Duration lease = req.Lease > Duration::zero() ? req.Lease : core_.lease();
  const Time at = core_.now();
  // Asked before the transaction opens, so the hook does not run inside it. Without a hook the
  // session counts as not vouched for, which only changes the reply's sentence.
  const bool vouched = core_.options().SessionLive && core_.options().SessionLive(req.Session);

  HeartbeatReply out;
  Status done = core_.withTxOn(ctx, "work.heartbeat", "", [&](store::Db& tx) -> Status {
    // Each run of the body starts from a blank reply, so nothing of an earlier run can stay in it.
    out = HeartbeatReply{};
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, activeAttempt(tx, req.Task));
    // Covers both a task with no live attempt and one held by another session; the refusal is told
    // which it was.
    if (!a || a->Session != req.Session)
      return ::kesh::Fail(notHoldingRefusal(core_, ctx, tx, req.Task, req.Session, a.has_value(), a ? *a : Attempt{}));
    KESH_ASSIGN_OR_RETURN(room r, sessionRoom(core_, tx, req.Session, req.Capacity));
    const std::string capacity = r.Declared.empty() ? std::string("available") : r.Declared;
    const Time ends = leaseEnd(at, lease);
    auto renewed = tx.Run("UPDATE attempts SET lease_expires_at = ? WHERE task_id = ? AND n = ?",
                          stamp(ends), req.Task, a->N);
    if (!renewed) {
      return ::kesh::Fail(Wrap(std::move(renewed).error(), fmt::format("work: renewing the lease on {}", req.Task)));
    }
    KESH_TRY(touch(tx, req.Task, at));
    // A refused finding id fails the body after the lease update, so the whole heartbeat fails
    // with it.
    KESH_TRY(markFindingsDone(tx, req.Task, req.Session, req.FindingsDone, at));
    EventData data;
    data["attempt"] = rawOf(a->N);
    data["capacity"] = rawOf(capacity);
    data["lease_expires_at"] = rawOf(stamp(ends));
    KESH_TRY(appendEvent(tx, at, "heartbeat", req.Task, req.Session, data));

    out.Task = req.Task;
    out.Attempt = a->N;
    out.LeaseExpiresAt = ends;
    out.Capacity = capacity;
    out.Sentence = vouched ? "noted on " + req.Task +
                                 " — your claim is yours while your session is alive; no heartbeat "
                                 "is owed while Kesh can see you."
                           : "noted on " + req.Task +
                                 ". Kesh cannot vouch for this session yet, so heartbeat every few "
                                 "minutes to keep it.";
    // Read after the ticking off, so the counts include this call's findings. A failed tally only
    // leaves them out of the reply.
    if (auto tally = findingsTally(tx, req.Task); tally) {
      out.Findings = *tally;
      if (std::string line = FindingsLine(*tally); !line.empty()) out.Sentence += " " + line + ".";
    }
    if (capacity == "draining") {
      out.Sentence += " you are draining: finish a small safe piece or hand off. no new work will be offered.";
    }
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
