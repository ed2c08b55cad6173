/*
 * Creates draft plans, and holds the step reads and refusals that guard a plan's steps, lanes and
 * source exploration. CreatePlan checks the title and repository before it opens a transaction.
 * Inside it, the id is taken, the exploration and the replaced plan are checked, and the row and
 * its "created" event are written together. The helpers take the caller's connection or an already
 * loaded plan, so they can run inside a transaction and see its state. Rule violations come back
 * as refusals worded for the reader, while failed reads and writes are wrapped with what was being
 * done.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/explore_model.h"
#include "work/core/ids.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"
#include "work/core/requests.h"

namespace kesh::work {

// A step that does not exist is an empty optional and not an error, and a removed step is still
// returned, with RemovedAt set. The order comes from a second query: After holds the keys of the
// steps this one follows, sorted by key.
Result<std::optional<PlanStep>> loadStepTx(store::Db& q, std::string_view plan, std::string_view key) {
  const std::string id = fmt::format("{}/{}", plan, key);
  const std::string what = "work: reading " + id;
  // Only the fixed column list is formatted into the text, so it can be built once and kept. The
  // plan and key are bound on each call.
  static const std::string sql =
      fmt::format("SELECT {} FROM plan_steps WHERE plan_id = ? AND key = ?", kPlanStepColumns);
  auto s = store::FirstOf<PlanStep>(q, {sql}, scanPlanStep, plan, key);
  if (!s) return ::kesh::Fail(Wrap(std::move(s).error(), what));
  if (!*s) return std::optional<PlanStep>();
  auto after = queryAll<std::string>(
      q, [](const store::Stmt& r) -> Result<std::string> { return r.Text(0); },
      "SELECT after_key FROM plan_edges WHERE plan_id = ? AND step_key = ? ORDER BY after_key", plan, key);
  if (!after) return ::kesh::Fail(Wrap(std::move(after).error(), fmt::format("work: reading {}'s order", id)));
  (*s)->After = std::move(*after);
  return std::move(*s);
}

// Gives a missing step and a removed one the same refusal, so callers that get a step back need
// not look at RemovedAt.
Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key) {
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> s, loadStepTx(q, plan, key));
  if (!s || s->RemovedAt) return ::kesh::Fail(MakeRefusal(fmt::format("{} has no step {}.", plan, Quote(key))));
  return *s;
}

// A stopped plan refuses every change, and one in motion accepts only an amendment. A draft passes
// whether or not amending is set.
Status refuseUnlessChangeable(const Plan& plan, bool amending) {
  if (plan.State == "stopped")
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
  if (plan.State == "in_motion" && !amending) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} is in motion — change it with amend, which records your owner's words verbatim.", plan.ID)));
  }
  return Ok();
}

Status checkLane(std::string_view lane, const std::optional<std::vector<std::string>>& roster,
                 std::string_view repository) {
  // No roster and an empty roster differ. Without one nothing can be checked, so the lane is
  // refused unread, while an empty list means nobody is declared and falls through to the refusals
  // below.
  if (!roster) {
    return ::kesh::Fail(
        MakeRefusal("the door did not say who is declared, so a lane cannot be checked — nothing was written."));
  }
  for (const std::string& name : *roster)
    if (EqualFold(TrimSpace(name), lane)) return Ok();
  // Asked only after the roster, so a declared name that is also a built-in one is accepted.
  if (std::optional<builtins::Local> local = builtins::LocalOf(lane))
    return ::kesh::Fail(MakeRefusal(local->NoTaskStep()));
  std::vector<std::string> names;
  for (const std::string& name : *roster) names.emplace_back(TrimSpace(name));
  return ::kesh::Fail(notDeclared(lane, "in " + ShortRepositoryName(repository, {}), "it", names));
}

// A blank exploration gives an empty string, meaning the plan comes of none. Otherwise the
// exploration must be in the plan's repository, be handed and have no plan that is not stopped.
// The id returned is the one from the loaded row.
Result<std::string> planExploration(store::Db& q, std::string_view exploration, std::string_view repository) {
  const std::string id(TrimSpace(exploration));
  if (id.empty()) return std::string();
  KESH_ASSIGN_OR_RETURN(Exploration e, loadExplorationRow(q, id));
  if (!SameRepository(e.Repository, repository)) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} is an exploration of {}, not of {} — a plan names an exploration of its own repository.",
                    e.ID, ShortRepositoryName(e.Repository, {}), ShortRepositoryName(repository, {}))));
  }
  if (e.State == "open") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is open — a plan comes of a handed exploration: your owner answers \"hand\" to a round's question and "
        "wrenfold writes the plan document first.",
        e.ID)));
  }
  if (e.State == "shelved") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is shelved — «{}». A plan comes of a handed exploration; your owner reopens it with their words first.",
        e.ID, e.ShelveWords)));
  }
  if (e.State != "handed") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is in a state this Kesh does not know ({}) — no plan was made; a newer Kesh wrote it.", e.ID,
        Quote(e.State))));
  }
  const std::string what = fmt::format("work: reading the plans made from {}", e.ID);
  std::string plan, state;
  // Finds the newest plan made from this exploration that is not stopped, so stopping a plan frees
  // its exploration for another. The cast drops the "P-" and compares numbers: P-10 counts as
  // newer than P-9, where comparing text would put P-9 ahead.
  KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                        q,
                                        {"SELECT id, state FROM plans WHERE exploration_id = ? AND "
                                         "state <> 'stopped' ORDER BY CAST(substr(id, 3) AS "
                                         "INTEGER) DESC LIMIT 1",
                                         what},
                                        [&](const store::Stmt& row) {
                                          plan = row.Text(0);
                                          // Turns the two known states into words for the sentence
                                          // below. Any other state is shown as stored.
                                          state = row.TextView(1) == "draft"       ? "in draft"
                                                  : row.TextView(1) == "in_motion" ? "in motion"
                                                                                   : row.Text(1);
                                        },
                                        e.ID));
  if (!found) return e.ID;
  return ::kesh::Fail(MakeRefusal(fmt::format(
      "{} is already planned — {} was made from it and is {}; stop that plan first if this one replaces it.", e.ID,
      plan, state)));
}

Result<Plan> Plans::CreatePlan(const Context& ctx, CreatePlanReq req) {
  const std::string title(TrimSpace(req.Title));
  if (title.empty()) return ::kesh::Fail(MakeRefusal("a plan needs a title — one line saying what it is for."));
  const std::string repository(TrimSpace(req.Repository));
  if (repository.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "a plan needs the repository it is in, and Kesh could not place this one — say which with `repository`, or "
        "create it from a session working in that repository."));
  }
  const std::string goal(TrimSpace(req.Goal)), doneWhen(TrimSpace(req.DoneWhen));
  const std::string session(TrimSpace(req.Session));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  Plan made;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_create", "", [&](store::Db& tx) -> Status {
    // One time is used for created_at, updated_at and the event, so the three agree.
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::string id, nextCounterID(tx, "plans", "P-"));
    // This check does not look at Replaces: an exploration whose plan is not stopped is refused
    // even when the request names that plan as the one being replaced.
    KESH_ASSIGN_OR_RETURN(std::string exploration, planExploration(tx, req.Exploration, repository));
    KESH_ASSIGN_OR_RETURN(std::string replaces, planReplaces(ctx, tx, req.Replaces, repository));
    // A plan without an exploration or a replaced plan stores NULL and not an empty string. The
    // event likewise leaves the key out.
    auto nullIfEmpty = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
    auto ins = tx.Run(
        "INSERT INTO plans (id, title, goal, done_when, state, repository, repository_key, created_by_session, "
        "created_by_agent, created_at, updated_at, exploration_id, replaces) VALUES (?, ?, ?, ?, 'draft', ?, ?, ?, ?, "
        "?, ?, ?, ?)",
        id, title, goal, doneWhen, repository, RepositoryKey(repository), session, agent, stamp(at), stamp(at),
        nullIfEmpty(exploration), nullIfEmpty(replaces));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: making plan {}", id)));
    EventData data{{"title", rawOf(title)},
                   {"goal", rawOf(goal)},
                   {"done_when", rawOf(doneWhen)},
                   {"repository", rawOf(repository)},
                   {"by_agent", rawOf(agent)}};
    if (!exploration.empty()) data["exploration"] = rawOf(exploration);
    if (!replaces.empty()) data["replaces"] = rawOf(replaces);
    KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, id, "created", session, data));
    KESH_ASSIGN_OR_RETURN(made, loadPlanRow(tx, id));
    return Ok();
  }));
  return made;
}

}  // namespace kesh::work
