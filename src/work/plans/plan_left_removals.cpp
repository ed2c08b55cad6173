// The one-time repair of step removals that left a task their plan owned:
// such a task, untouched since, is ended as the removal should have ended
// it. Once a pass meets no failure the meta key is stamped and the repair
// never looks again.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "store/db.h"
#include "work/core/additive.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {
namespace {

constexpr std::string_view kSettledKey = "left_removals_settled";
// The leading space belongs to the ending: cutting the whole of it off the event's "left" text
// leaves just the task's id.
constexpr std::string_view kLeftEnding = " left as it is — not filed by this plan";
// Counts calls on one Plans object, so a repair that keeps failing is not tried on every call for
// as long as the object lives.
constexpr int32_t kLeftRemovalLooks = 3;

}  // namespace

// Finds the candidates in one query. ev takes the removals whose "left" text ends in the known
// words and cuts the task out of it. newest keeps the latest removal for each task, and the last
// part keeps plans in motion, started before the removal, whose task is still ready or blocked.
// Since newest is settled before those filters, an older removal never stands in for a newer one
// that fails them.
Result<std::vector<leftRemoval>> Plans::leftRemovals(const Context&) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the removals that left a task"));
  // ?1 is the ending; the blanks trimmed are the four the words may carry.
  auto rows = queryAll<leftRemoval>(
      **lease,
      [](const store::Stmt& st) -> Result<leftRemoval> {
        // The values follow the column order of the last SELECT, so the two must change together.
        return leftRemoval{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6)};
      },
      "WITH ev AS (SELECT pe.id, pe.plan_id, pe.at, COALESCE(json_extract(pe.data, '$.step'), '') AS step, "
      "trim(substr(json_extract(pe.data, '$.left'), 1, length(json_extract(pe.data, '$.left')) - length(?1)), "
      "' ' || char(9, 10, 13)) AS task, "
      "trim(COALESCE(json_extract(pe.data, '$.instruction'), ''), ' ' || char(9, 10, 13)) AS words, "
      "COALESCE(json_extract(pe.data, '$.relayed_by'), '') AS session, "
      "COALESCE(json_extract(pe.data, '$.via'), '') AS via FROM plan_events pe "
      "WHERE pe.kind = 'step_removed' AND json_valid(pe.data) AND json_type(pe.data, '$.left') = 'text' "
      "AND length(json_extract(pe.data, '$.left')) > length(?1) "
      "AND substr(json_extract(pe.data, '$.left'), -length(?1)) = ?1), "
      "newest AS (SELECT ev.* FROM ev WHERE ev.id = (SELECT MAX(o.id) FROM ev o WHERE o.task = ev.task)) "
      "SELECT n.plan_id, n.step, n.task, n.at, n.words, n.session, n.via FROM newest n "
      "JOIN tasks t ON t.id = n.task JOIN plans p ON p.id = n.plan_id "
      "WHERE p.state = 'in_motion' AND p.started_at IS NOT NULL AND p.started_at < n.at AND n.step <> '' "
      "AND n.words <> '' AND t.state IN ('ready', 'blocked') ORDER BY n.id",
      std::string(kLeftEnding));
  if (!rows) return ::kesh::Fail(Wrap(std::move(rows).error(), "work: reading the removals that left a task"));
  return std::move(*rows);
}

// Decides again, inside the transaction that would end the task, whether the removal still
// qualifies. The list was read earlier on another connection, and the task may have moved on
// since. False means leave the task alone; it is not a failure.
Result<bool> leftRemovalHolds(const Context& ctx, store::Db& q, const leftRemoval& r) {
  const std::string what = fmt::format("work: reading what happened to {} since {}/{} was removed", r.Task, r.Plan,
                                       r.Step);
  auto state = q.QueryInt64("SELECT COUNT(*) FROM tasks WHERE id = ? AND state IN ('ready', 'blocked')", r.Task);
  if (!state) return ::kesh::Fail(Wrap(std::move(state).error(), what));
  if (*state == 0) return false;
  // The task must have been more than a draft before the removal: created in another state, filed
  // or released. The CASE keeps json_extract away from data that is not valid JSON, which would
  // otherwise fail the whole query.
  auto real = q.QueryInt64(
      "SELECT EXISTS (SELECT 1 FROM events WHERE task_id = ? AND at < ? AND ((kind = 'task_created' AND "
      "COALESCE(CASE WHEN json_valid(data) THEN json_extract(data, '$.state') END, '') <> 'draft') OR kind IN "
      "('filed', 'released')))",
      r.Task, r.At);
  if (!real) return ::kesh::Fail(Wrap(std::move(real).error(), what));
  if (*real == 0) return false;
  // The removal's own release of the task, at its very time, is no change.
  auto since = q.QueryInt64(
      "SELECT EXISTS (SELECT 1 FROM events WHERE task_id = ? AND at >= ? AND NOT (kind = 'unblocked' AND at = ? AND "
      "COALESCE(CASE WHEN json_valid(data) THEN json_extract(data, '$.blocker') END, '') = ?))",
      r.Task, r.At, r.At, r.Plan + "/" + r.Step);
  if (!since) return ::kesh::Fail(Wrap(std::move(since).error(), what));
  // Any other event at or after the removal's time means the task was touched, and it is left
  // alone.
  if (*since != 0) return false;
  KESH_ASSIGN_OR_RETURN(bool other, otherLiveStepTx(ctx, q, r.Task, r.Plan, r.Step));
  if (other) return false;
  return planOwnsTx(ctx, q, r.Task, r.Plan, r.Step, "removed");
}

// Lists the candidates, ends each one that still holds, then stamps the meta key. The stamp comes
// last and only without failures, so a pass that was cut short is taken up again by a later call.
Status Plans::SettleLeftRemovals(const Context& ctx, Time now) {
  if (core_.ReadOnly()) return Ok();
  // fetch_add returns the count before this call, hence the + 1: calls one to three go on, and the
  // fourth returns at once.
  if (leftRemovalPasses_.fetch_add(1) + 1 > kLeftRemovalLooks) return Ok();
  {
    auto lease = core_.conn();
    if (!lease)
      return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading whether the left removals are settled"));
    auto settled = metaValue(**lease, kSettledKey);
    if (!settled)
      return ::kesh::Fail(Wrap(std::move(settled).error(), "work: reading whether the left removals are settled"));
    if (settled->found) return Ok();
  }
  KESH_ASSIGN_OR_RETURN(std::vector<leftRemoval> removals, leftRemovals(ctx));
  const std::string owner = core_.sponsor().first;
  std::vector<Error> failures;
  for (const leftRemoval& r : removals) {
    // A cancelled context is kept as a failure, not just a reason to leave the loop. Otherwise the
    // removals not yet reached would be stamped as settled.
    if (Status done = ctx.Err(); !done) {
      failures.push_back(Wrap(std::move(done).error(), "work: settling the removals that left a task"));
      break;
    }
    // Each removal has its own transaction, so one that fails neither undoes those before it nor
    // stops those after it.
    Status st = core_.withTxOn(ctx, "work.plan_left_removal", r.Task, [&](store::Db& tx) -> Status {
      KESH_ASSIGN_OR_RETURN(bool holds, leftRemovalHolds(ctx, tx, r));
      if (!holds) return Ok();
      stopWords w{r.Words, r.Session, r.Via, owner, ""};
      // The task is ended at the time of the repair, with the words, session and via that were
      // recorded at the removal.
      KESH_ASSIGN_OR_RETURN(bool ended, endByPlan(ctx, core_, tx, r.Task, r.Plan, r.Step, "removed", w, now));
      (void)ended;
      return Ok();
    });
    if (!st) {
      failures.push_back(Wrap(std::move(st).error(), fmt::format("work: ending {}, left when {}/{} was removed",
                                                                 r.Task, r.Plan, r.Step)));
    }
  }
  if (!failures.empty()) return ::kesh::Fail(Join(std::move(failures)));
  // Reached with no candidates too, so a store with nothing to repair is also stamped. A second
  // stamp overwrites the first, which does no harm, as only the key's presence is checked above.
  return core_.withTxOn(ctx, "work.plan_left_removal", "", [&](store::Db& tx) -> Status {
    auto done = tx.Run(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        kSettledKey, stamp(now));
    if (!done) return ::kesh::Fail(Wrap(std::move(done).error(), "work: stamping the left removals as settled"));
    return Ok();
  });
}

}  // namespace kesh::work
