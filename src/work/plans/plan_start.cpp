// Asking the owner to let a draft start, and starting it: the setting in
// motion, the filing of each task step through the caller's filer, and
// the arming at the end.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/mirror/replay.h"
#include "work/plans/plan_arm.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

namespace {

Error startRefusal(std::string sentence) { return MakeRefusal(std::move(sentence)); }

bool choseOption(const HumanRequest& q, std::string_view option) {
  return std::find(q.ChosenOptions.begin(), q.ChosenOptions.end(), option) != q.ChosenOptions.end();
}

// Any state other than these four counts as still open, so startSetup makes such a task wait.
bool endedTaskState(std::string_view state) {
  return state == "completed" || state == "failed" || state == "folded" || state == "declined";
}

// The draft set in motion, inside the setup transaction.
Status setInMotion(store::Db& tx, const Plan& plan, const StartPlanReq& req, Time now) {
  // Everything that can refuse comes before the update: steps for nobody first, then the gate. The
  // gate must have a question, and that question must be answered with "approve" among the chosen
  // options.
  KESH_ASSIGN_OR_RETURN(std::vector<PlanStep> steps, loadPlanSteps(tx, plan.ID));
  KESH_TRY(refuseLaneless(plan, steps));
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan.ID, nullptr));
  const std::string gateID = plan.ID + "/" + std::string(kStartGate);
  // Null when the plan has no gate step or the gate has no question yet; both end in the general
  // refusal below.
  const HumanRequest* q = v.SetInMotion && v.SetInMotion->Question ? v.SetInMotion->Question.get() : nullptr;
  if (!q || !q->AnsweredAt || !choseOption(*q, "approve")) {
    // An open question may stand in for an earlier one that an edit made void. supersededBy then
    // returns a non-empty text, and the refusal tells the owner why a second answer is needed.
    if (q && !q->AnsweredAt) {
      KESH_ASSIGN_OR_RETURN(std::string reopened, supersededBy(tx, plan.ID, q->ID));
      if (!reopened.empty()) {
        return ::kesh::Fail(startRefusal(fmt::format(
            "{} starts only once its own gate is answered approve — an edit after the approval reopened it ({}), "
            "so your owner answers {} again.",
            plan.ID, reopened, gateID)));
      }
    }
    return ::kesh::Fail(startRefusal(
        fmt::format("{} starts only once its own gate is answered approve — ask with ask-to-start, and your owner "
                    "answers {}.",
                    plan.ID, gateID)));
  }
  // The condition on the state keeps a plan that is no longer a draft from getting a new start
  // time.
  auto r = tx.Run("UPDATE plans SET state = 'in_motion', started_at = ?, updated_at = ? WHERE id = ? AND state = "
                  "'draft'",
                  stamp(now), stamp(now), plan.ID);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: setting {} in motion", plan.ID)));
  return appendRecordEvent(tx, kPlanEvents, now, plan.ID, "started", req.Session,
                           {{"by_agent", rawOf(req.Agent)}});
}

// The keys of the task steps to file, in an order where each comes after
// the steps it waits on; tasks already filed are made to wait on what is
// still open before their steps.
Result<std::vector<std::string>> startSetup(const Context& ctx, store::Db& tx, std::string_view plan,
                                            std::string_view session, Time now, bool& wrote) {
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan, nullptr));
  std::vector<PlanStep> steps;
  std::map<std::string, size_t> index;
  steps.reserve(v.Steps.size());
  for (const StepView& sv : v.Steps) {
    // steps copies v.Steps one for one, removed ones included, so a position from topoOrder names
    // the same step in both lists. Filtering before this point would shift the positions.
    index.emplace(sv.Step.Key, steps.size());
    steps.push_back(sv.Step);
  }
  std::vector<std::string> order;
  for (size_t i : topoOrder(steps, index)) {
    const StepView& sv = v.Steps[i];
    const PlanStep& step = sv.Step;
    if (step.Kind != "task" || step.RemovedAt) continue;
    // Steps that already have a task are listed too; startStep reports them as replayed, which
    // lets a repeated start run over the whole plan.
    order.push_back(step.Key);
    // Only a task that exists and has not ended needs to be made to wait. A step without one gets
    // its waits from the draft when it is filed.
    if (step.TaskID.empty() || !sv.Task || endedTaskState(sv.Task->State)) continue;
    const std::vector<std::string> open = openBeforeIn(v, step);
    KESH_ASSIGN_OR_RETURN(bool waited, waitOnSteps(ctx, tx, step.TaskID, step.ID(), open, session, now));
    // The flag is only ever raised here, so a start already noted by the caller is not lost.
    wrote = wrote || waited;
  }
  return order;
}

// What filing one step came to.
struct stepOutcome {
  std::string kind;  // "filed", "replayed" or "paused"
  // Whether this run changed the store; a replay or a repeated pause can leave it false.
  bool wrote = false;
};

// The restate count, the replay of the step's key, and the separation,
// read in the step's first transaction.
struct stepPrep {
  PlanStep step;
  // Stays empty when the step already has a task, as no filing follows then.
  std::string key;
  bool replayed = false;
  std::vector<std::string> separateFrom;
  std::string separateReason;
};

// Files one step in up to three stages: a transaction that looks for an earlier filing and gathers
// what the draft needs, the filer's call outside it, and, if the filer pauses, a second
// transaction that records the pause. A pause is an ordinary outcome; refusals and other failures
// come back as errors.
Result<stepOutcome> startStep(const Context& ctx, Core& s, const Plan& plan, std::string_view key,
                              const StartPlanReq& req) {
  stepPrep prep;
  bool wrote = false;
  KESH_TRY(s.withTxOn(ctx, "work.plan_start", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(prep.step, liveStep(tx, plan.ID, key));
    const std::string id = prep.step.ID();
    if (!prep.step.TaskID.empty()) {
      prep.replayed = true;
      return Ok();
    }
    // The number of restates goes into the step's key. A step restated once is looked up with 1
    // instead of 0, so a task filed from the earlier wording is not taken for the present one.
    auto restated = tx.QueryInt64(
        "SELECT COUNT(*) FROM plan_events WHERE plan_id = ? AND kind = 'restated' AND json_extract(data, '$.step') "
        "= ?",
        plan.ID, prep.step.Key);
    if (!restated) return ::kesh::Fail(Wrap(std::move(restated).error(), fmt::format("work: counting {}'s restates", id)));
    prep.key = PlanStepKey(plan.ID, prep.step.Key, static_cast<int>(*restated));
    KESH_ASSIGN_OR_RETURN(Replayed replay, replayTx(s, tx, prep.key));
    // A task was already filed under this key but the step does not point at it, as can happen
    // when a run ends between the two. The step is pointed at that task instead of being filed
    // twice.
    if (replay.Task) {
      prep.replayed = true;
      auto r = tx.Run(
          "UPDATE plan_steps SET task_id = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND (task_id IS NULL OR "
          "task_id = '')",
          replay.Task->ID, stamp(s.now()), plan.ID, prep.step.Key);
      if (!r) {
        return ::kesh::Fail(
            Wrap(std::move(r).error(), fmt::format("work: pointing {} at {}", id, replay.Task->ID)));
      }
      // The update touches only a step without a task, so zero rows means nothing was written.
      wrote = *r > 0;
      return Ok();
    }
    struct separation {
      std::string from;
      std::string reason;
    };
    // The newest event that carries separate_from for this step decides. json_type is NULL only
    // when the field is missing, so an event with an empty list still counts and overrides an
    // older one that named tasks.
    auto sep = store::FirstOf<separation>(
        tx,
        {"SELECT json_extract(data, '$.separate_from'), COALESCE(json_extract(data, "
         "'$.separate_reason'), '') FROM "
         "plan_events WHERE plan_id = ? AND json_extract(data, '$.step') = ? AND json_type(data, "
         "'$.separate_from') "
         "IS NOT NULL ORDER BY id DESC LIMIT 1"},
        [](const store::Stmt& st) {
          return separation{st.Text(0), st.Text(1)};
        },
        plan.ID, prep.step.Key);
    if (!sep) return ::kesh::Fail(Wrap(std::move(sep).error(), fmt::format("work: reading {}'s separation", id)));
    if (*sep) {
      auto from = decodeIDs((*sep)->from);
      if (!from) return ::kesh::Fail(Wrap(std::move(from).error(), fmt::format("work: reading {}'s separation", id)));
      prep.separateFrom = std::move(*from);
      prep.separateReason = (*sep)->reason;
    }
    return Ok();
  }));
  const std::string id = prep.step.ID();
  // Returned before the lane is looked at, because a step that already has a task needs no
  // routing.
  if (prep.replayed) return stepOutcome{"replayed", wrote};
  const std::string lane(TrimSpace(prep.step.Lane));
  // refuseLaneless runs only when a draft is set in motion. A plan already in motion can reach
  // this point with a step that has no lane.
  if (lane.empty()) return ::kesh::Fail(startRefusal(fmt::format("{} is for nobody yet — route it first.", id)));
  KESH_TRY(checkLane(lane, req.Roster, plan.Repository));

  Draft d;
  d.Title = prep.step.Title;
  d.Summary = prep.step.Brief;
  // A step without details is described by its brief, which then serves as both summary and
  // description.
  d.Description = prep.step.Details.empty() ? prep.step.Brief : prep.step.Details;
  d.Acceptance = prep.step.Acceptance;
  d.Assignment = lane;
  d.Repository = plan.Repository;
  d.LaneDeclared = true;
  d.BySession = req.Session;
  d.ByAgent = req.Agent;
  // The same key that replayTx looked up above, so a later run can find this filing by it.
  d.IdempotencyKey = prep.key;
  d.FromPlan = plan.ID;
  d.PlanStep = prep.step.Key;
  // The step's after-keys become full step ids, for example key "a" of this plan becomes the
  // plan's id, a slash and "a".
  for (const std::string& k : prep.step.After) d.BlockedBySteps.push_back(plan.ID + "/" + k);
  d.SeparateFrom = std::move(prep.separateFrom);
  d.SeparateReason = std::move(prep.separateReason);

  // Outside any transaction of ours: the filer runs the filing's own.
  Result<Task> filed = req.File(ctx, std::move(d));
  // Only a Pause is handled here; any other error goes to StartPlan, which tells refusals from
  // failures.
  if (!filed) {
    const Pause* pause = AsPause(filed.error());
    if (!pause) return ::kesh::Fail(std::move(filed).error());
    const std::string close = pause->CloseTask, sentence = pause->Sentence;
    bool recorded = false;
    KESH_TRY(s.withTxOn(ctx, "work.plan_start", "", [&](store::Db& tx) -> Status {
      struct newest {
        std::string kind;
        std::string close;
      };
      // Looks at the newest pause or restate of this step. Trying again while the same task has to
      // be closed adds no second event, but a different task to close, or a restate in between,
      // makes the pause worth recording anew.
      auto last = store::FirstOf<newest>(
          tx,
          {"SELECT kind, COALESCE(json_extract(data, '$.close_task'), '') FROM plan_events WHERE "
           "plan_id = ? AND "
           "kind IN ('paused', 'restated') AND json_extract(data, '$.step') = ? ORDER BY id DESC "
           "LIMIT 1"},
          [](const store::Stmt& st) {
            return newest{st.Text(0), st.Text(1)};
          },
          plan.ID, prep.step.Key);
      if (!last) return ::kesh::Fail(Wrap(std::move(last).error(), fmt::format("work: reading {}'s newest pause", id)));
      if (*last && (*last)->kind == "paused" && (*last)->close == close) return Ok();
      recorded = true;
      return appendRecordEvent(tx, kPlanEvents, s.now(), plan.ID, "paused", req.Session,
                               {{"step", rawOf(prep.step.Key)},
                                {"close_task", rawOf(close)},
                                {"sentence", rawOf(sentence)}});
    }));
    // The pause does not stop the start: StartPlan notes the step and goes on to the next.
    return stepOutcome{"paused", recorded};
  }
  // A filer that reports success without a task id is refused, so the step is not counted as
  // filed.
  if (filed->ID.empty()) return ::kesh::Fail(startRefusal(fmt::format("the filer returned no task for {}.", id)));
  return stepOutcome{"filed", true};
}

}  // namespace

// Collects every offending step before refusing, so that all can be routed in one go. A step may
// lack a lane when it is removed, when it is a task step that already has its task, or when it is
// a launch already observed. With a an unfiled task, b an observed launch and neither routed, only
// a is named.
Status refuseLaneless(const Plan& plan, const std::vector<PlanStep>& steps) {
  std::vector<std::string> nobody;
  for (const PlanStep& s : steps) {
    if (s.RemovedAt || !TrimSpace(s.Lane).empty()) continue;
    const bool unfiled = s.Kind == "task" && TrimSpace(s.TaskID).empty();
    const bool unobserved = s.Kind == "launch" && !s.ObservedAt && TrimSpace(s.ObservedSession).empty();
    if (unfiled || unobserved) nobody.push_back(plan.ID + "/" + s.Key);
  }
  if (nobody.empty()) return Ok();
  return ::kesh::Fail(startRefusal(
      fmt::format("{} cannot be set in motion while a task or launch step is for nobody yet: {} — route it first.",
                  plan.ID, Join(nobody, ", "))));
}

// Checks that the draft can be asked about, adds the plan's own gate step if there is none, and
// arms it so that the owner gets the question. Stopped plans, plans in motion, plans with unrouted
// steps and plans without a live step are refused before the gate is touched.
Status Plans::AskToStart(const Context& ctx, AskToStartReq req, HumanRequest& out) {
  const std::string planID(TrimSpace(req.Plan));
  // Lives outside the transaction so that the approval found inside it outlasts the refusal that
  // ends it.
  std::optional<HumanRequest> approved;
  Status done = core_.withTxOn(ctx, "work.plan_ask", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    if (plan.State == "stopped")
      return ::kesh::Fail(startRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
    if (plan.State == "in_motion")
      return ::kesh::Fail(startRefusal(fmt::format("{} is already in motion.", plan.ID)));
    KESH_ASSIGN_OR_RETURN(std::vector<PlanStep> steps, loadPlanSteps(tx, plan.ID));
    KESH_TRY(refuseLaneless(plan, steps));
    // The gate itself does not count, since a plan holding nothing else has nothing to start.
    const auto live = std::count_if(steps.begin(), steps.end(),
                                    [](const PlanStep& s) { return !s.RemovedAt && s.Key != kStartGate; });
    if (live == 0) {
      return ::kesh::Fail(startRefusal(
          fmt::format("{} has no steps yet — add them before asking to set it in motion.", plan.ID)));
    }
    auto gate = std::find_if(steps.begin(), steps.end(), [](const PlanStep& s) { return s.Key == kStartGate; });
    PlanStep g;
    if (gate == steps.end()) {
      const std::string question =
          fmt::format("Set {} ({}) in motion? Its tasks are filed for their agents when it starts.", plan.ID,
                      plan.Title);
      auto r = tx.Run(
          "INSERT INTO plan_steps (plan_id, key, kind, title, question, position, created_at, updated_at) VALUES "
          "(?, ?, 'gate', 'Set this plan in motion', ?, 0, ?, ?)",
          plan.ID, std::string(kStartGate), question, stamp(at), stamp(at));
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: adding {}'s own gate", plan.ID)));
      // Read back through liveStep so that a new gate reaches armStep in the same form as one that
      // was already there.
      KESH_ASSIGN_OR_RETURN(g, liveStep(tx, plan.ID, kStartGate));
    } else {
      g = *gate;
    }
    // Zero means the gate has not been asked yet. A request that is still open, or was answered
    // with something other than "approve", falls through to armStep.
    if (g.RequestID > 0) {
      KESH_ASSIGN_OR_RETURN(HumanRequest q, request(tx, g.RequestID));
      if (q.AnsweredAt && choseOption(q, "approve")) {
        approved = std::move(q);
        return ::kesh::Fail(startRefusal(fmt::format("{} was already approved to start — run start.", plan.ID)));
      }
    }
    KESH_ASSIGN_OR_RETURN(out, armStep(tx, plan, g, req.Session, true, at));
    return Ok();
  });
  // For an approved plan the caller gets both the refusal and the answered request.
  if (approved) out = std::move(*approved);
  return done;
}

// Runs in separate transactions: the setup, then each step's filing, then the arming. A failure
// partway leaves the steps filed so far in place, and calling it again picks up from there, since
// those come back as replayed.
Status Plans::StartPlan(const Context& ctx, StartPlanReq req, Started& out) {
  out = Started{};
  // Both missing-input checks come before the first transaction, so such a call changes nothing.
  if (!req.Roster) {
    return ::kesh::Fail(startRefusal(
        "the door did not say who is declared, so a lane cannot be checked — nothing was written."));
  }
  if (!req.File)
    return ::kesh::Fail(startRefusal("start files the plan's tasks through the door's filer, and none was given."));
  const std::string planID(TrimSpace(req.Plan));
  ::kesh::work::Plan plan;
  std::vector<std::string> order;
  bool wrote = false;
  Status setup = core_.withTxOn(ctx, "work.plan_start", "", [&](store::Db& tx) -> Status {
    // Set back inside the body, so the flag speaks only for the run of it that just took place.
    wrote = false;
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(plan, loadPlanRow(tx, planID));
    if (plan.State == "stopped")
      return ::kesh::Fail(startRefusal(fmt::format("{} is stopped — nothing more is filed for it.", plan.ID)));
    // A plan already in motion skips the gate and the lane check for the whole plan, which is what
    // lets start be run again after a pause or a stop.
    if (plan.State != "in_motion") {
      KESH_TRY(setInMotion(tx, plan, req, at));
      wrote = true;
    }
    KESH_ASSIGN_OR_RETURN(order, startSetup(ctx, tx, plan.ID, req.Session, at, wrote));
    return Ok();
  });
  if (!setup) return setup;
  out.Wrote = wrote;

  // The order puts a step after those it waits on, so predecessors are filed first.
  for (const std::string& key : order) {
    const std::string id = plan.ID + "/" + key;
    Result<stepOutcome> got = startStep(ctx, core_, plan, key, req);
    if (!got) {
      // A refusal ends the filing but not the call: the loop stops, the plan is still armed and
      // read, and the result is Ok with Stopped telling which step was refused and why.
      if (const Refusal* r = AsRefusal(got.error())) {
        out.Stopped = fmt::format("{} was not filed: {}", id, r->sentence);
        break;
      }
      out.Stopped = fmt::format("{} was not filed: {}", id, got.error().text());
      // On any other failure the error is returned without arming. The plan is read first if
      // possible, so the caller can see how far the start came; a failed read here does not
      // replace the original error.
      if (auto v = GetPlan(ctx, plan.ID)) out.Plan = std::move(*v);
      return ::kesh::Fail(std::move(got).error());
    }
    out.Wrote = out.Wrote || got->wrote;
    if (got->kind == "filed") out.Filed.push_back(id);
    else if (got->kind == "replayed") out.Replayed.push_back(id);
    else out.Paused.push_back(id);
  }

  bool armed = false;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_start", "", [&](store::Db& tx) -> Status {
    // Arming comes after the filing loop and runs even when a refusal or a pause left some steps
    // unfiled.
    KESH_ASSIGN_OR_RETURN(armed, armReady(core_, tx, plan.ID, req.Session, core_.now()));
    return Ok();
  }));
  out.Wrote = out.Wrote || armed;
  // Read last, so the returned view shows the new tasks and whatever was armed.
  KESH_ASSIGN_OR_RETURN(out.Plan, GetPlan(ctx, plan.ID));
  return Ok();
}

}  // namespace kesh::work
