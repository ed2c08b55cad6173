// The plan sweep: launch steps end when a session of their lane is seen
// starting in the plan's repository after they became ready.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/db.h"
#include "work/core/additive.h"
#include "work/plans/plans.h"
#include "work/core/read_tx.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {
namespace {

constexpr std::string_view kSweepActor = "the daemon's scan";

// The step still waits on this very start: the plan in motion, the step a
// ready, unended launch of the same lane, ready since the same instant, in
// the same repository.
bool stillAsked(const PlanView& v, const StepView& sv, bool found, const launchAsk& a) {
  return found && v.Plan.State == "in_motion" && sv.Step.Kind == "launch" && !sv.Step.RemovedAt && sv.Ready &&
         !sv.Ended && sv.ReadySince && *sv.ReadySince == a.since && RepositoryKey(v.Plan.Repository) == a.repoKey &&
         sv.Step.Lane == a.lane;
}

}  // namespace

Result<std::vector<launchAsk>> Plans::readyLaunches(const Context& ctx) {
  (void)ctx;
  return inReadTx<std::vector<launchAsk>>(core_, [&](store::Db& q) -> Result<std::vector<launchAsk>> {
    std::vector<launchAsk> out;
    auto plans = queryAll<std::string>(
        q, [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
        "SELECT DISTINCT s.plan_id FROM plan_steps s JOIN plans p ON p.id = s.plan_id WHERE s.kind = 'launch' AND "
        "s.observed_at IS NULL AND s.removed_at IS NULL AND p.state = 'in_motion' ORDER BY s.plan_id");
    if (!plans) {
      if (noSuchTable(plans.error())) return out;
      return ::kesh::Fail(Wrap(std::move(plans).error(), "work: reading the plans with an open launch step"));
    }
    for (const std::string& id : *plans) {
      KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(q, id, nullptr));
      const std::string repoKey = RepositoryKey(v.Plan.Repository);
      for (const StepView& sv : v.Steps) {
        const PlanStep& st = sv.Step;
        if (st.Kind != "launch" || st.RemovedAt || sv.Ended || !sv.Ready || !sv.ReadySince || st.Lane.empty())
          continue;
        out.push_back(launchAsk{v.Plan.ID, st.Key, st.Lane, repoKey, *sv.ReadySince});
      }
    }
    return out;
  });
}

SweptLaunches Plans::PlanSweep(const Context& ctx, Time now) {
  SweptLaunches out;
  if (!core_.options().SessionStartedSince) return out;
  auto asks = readyLaunches(ctx);
  if (!asks) {
    out.Err = std::move(asks).error();
    return out;
  }
  if (asks->empty()) return out;

  // One call per question within the sweep; the callback runs outside any
  // transaction.
  using question = std::tuple<std::string, std::string, Time>;
  std::map<question, std::optional<LaunchSeen>> memo;
  std::vector<std::pair<const launchAsk*, LaunchSeen>> seen;
  for (const launchAsk& a : *asks) {
    question k{a.lane, a.repoKey, a.since};
    auto it = memo.find(k);
    if (it == memo.end()) {
      std::optional<LaunchSeen> got = core_.options().SessionStartedSince(a.lane, a.repoKey, a.since);
      if (got && !(got->At > a.since)) got.reset();
      it = memo.emplace(std::move(k), std::move(got)).first;
    }
    if (it->second) seen.emplace_back(&a, *it->second);
  }

  for (const auto& [a, start] : seen) {
    const std::string id = a->plan + "/" + a->key;
    bool recorded = false;
    Status st = core_.withTxOn(ctx, "work.plan_sweep", a->plan, [&](store::Db& tx) -> Status {
      recorded = false;
      KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, a->plan, nullptr));
      auto [sv, found] = v.Step(a->key);
      if (!stillAsked(v, sv, found, *a)) return Ok();
      auto r = tx.Run(
          "UPDATE plan_steps SET observed_session = ?, observed_helper = NULLIF(?, ''), observed_at = ?, "
          "updated_at = ? WHERE plan_id = ? AND key = ? AND lane = ? AND observed_at IS NULL AND removed_at IS NULL",
          start.Session, start.Helper, stamp(start.At), stamp(now), a->plan, a->key, a->lane);
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording {}'s session", id)));
      if (*r == 0) return Ok();
      EventData data;
      data["step"] = rawOf(a->key);
      data["session"] = rawOf(start.Session);
      data["started_at"] = rawOf(stamp(start.At));
      data["lane"] = rawOf(a->lane);
      if (!start.Helper.empty()) data["helper"] = rawOf(start.Helper);
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, now, a->plan, "observed", kSweepActor, data));
      KESH_TRY(afterEnded(core_, tx, "step", id, sv.Step.Title, "ended", "", now));
      recorded = true;
      return Ok();
    });
    if (!st) {
      out.Err = std::move(st).error();
      return out;
    }
    if (recorded) out.Ended.push_back(id);
  }
  return out;
}

}  // namespace kesh::work
