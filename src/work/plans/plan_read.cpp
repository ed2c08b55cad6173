/*
 * Builds the views of plans that callers read: one plan in full, or the list of a repository's
 * plans. The single view derives the plan's steps, loads its events and draws the history facts
 * from them; the list derives only the plans in motion and fills in the others from a few batched
 * queries. Both paths end in finishView, so history and links are laid onto a view in one place.
 * GetPlan, PlanRow and ListPlans go through inReadTx, while the remaining member functions query
 * the core's connection directly and return early when given nothing to look for.
 */
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/plans/plan_store.h"
#include "work/plans/plans.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/read_tx.h"

namespace kesh::work {

Plans::Plans(Core& core) : core_(core) {}

namespace {

// The history facts, paused task steps, links and never-started mark.
void finishView(PlanView& v, const planFacts& f, const planLinkPair* links) {
  v.AmendedAt = f.amendedAt;
  v.AmendedBySession = f.amendedBy;
  v.StoppedBy = f.stoppedBy;
  v.Branch = f.branch;
  v.BranchMerged = f.merged;
  v.BranchPR = f.branchPR;
  for (StepView& s : v.Steps) {
    // Only a task step that points at no task can show as paused. Once it has a task id, a pause
    // still standing in the history facts is ignored.
    if (s.Step.Kind != "task" || !s.StepTaskID().empty()) continue;
    auto it = f.paused.find(s.Step.Key);
    if (it != f.paused.end() && it->second) s.Paused = true;
  }
  // Null links leave both fields as the view came, which is how getPlanOn passes a plan whose
  // links it did not read.
  if (links) {
    v.ReplacedBy = links->ReplacedBy;
    v.Replaces = links->Replaces;
  }
  // A draft that was stopped has no start time; a plan stopped after its start keeps one and is
  // not marked.
  v.NeverStarted = v.Plan.State == "stopped" && !v.Plan.StartedAt;
}

// Plan id → its live steps other than the start gate.
Result<std::map<std::string, int64_t>> liveStepCounts(store::Db& q, const std::vector<std::string>& plans) {
  std::map<std::string, int64_t> out;
  if (plans.empty()) return out;
  const std::string what = "work: counting the plans' steps";
  // The text grows with the number of ids, so it is prepared outside the statement cache. A plan
  // with no live step besides the gate forms no group and is absent from the map.
  auto st = q.PrepareUncached(fmt::format(
      "SELECT plan_id, COUNT(*) FROM plan_steps WHERE plan_id IN ({}) AND removed_at IS NULL AND key <> "
      "'set-in-motion' GROUP BY plan_id",
      inArgs(plans).first));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // Parameters count from 1, so plans[0] binds to the first place in the IN list.
  for (size_t i = 0; i < plans.size(); ++i) st->Bind(static_cast<int>(i + 1), plans[i]);
  KESH_TRY(store::EachRow(
      *st, [&](const store::Stmt& row) { out[row.Text(0)] = row.Int64(1); }, what));
  return out;
}

}  // namespace

Result<PlanView> getPlanOn(const Context& ctx, store::Db& q, std::string_view id) {
  const std::string plan(TrimSpace(id));
  auto v = deriveView(q, plan, nullptr);
  if (!v) return ::kesh::Fail(std::move(v).error());
  auto events = planEvents(q, plan);
  if (!events) return ::kesh::Fail(std::move(events).error());
  v->Events = std::move(*events);
  const planFacts f = historyFacts(v->Events);
  std::optional<planLinkPair> links;
  const Plan& p = v->Plan;
  // Links can be found only by reading the repository's other plans too, so that read is made just
  // for a plan that is stopped, names one it replaces or has an exploration.
  if (p.State == "stopped" || !p.ReplacesID.empty() || !p.Exploration.empty()) {
    auto plans = repositoryPlans(ctx, q, p.Repository);
    if (!plans) return ::kesh::Fail(std::move(plans).error());
    auto all = planLinks(*plans);
    if (auto it = all.find(p.ID); it != all.end()) links = it->second;
    else links = planLinkPair{};
  }
  finishView(*v, f, links ? &*links : nullptr);
  return v;
}

Result<std::vector<PlanView>> listPlansOn(const Context&, store::Db& q, std::string_view repository,
                                          deriveMemo* memo) {
  const std::string key = RepositoryKey(repository);
  const std::string what = "work: reading the plans";
  std::string sql = fmt::format("SELECT {} FROM plans", kPlanColumns);
  // Rows with an empty repository_key are let through as well; SameRepository below then decides
  // on each row's own repository. An empty key drops the condition and lists the plans of every
  // repository.
  if (!key.empty()) sql += " WHERE repository_key IN (?, '')";
  // The number after the id's first two characters is compared as an integer, so 10 comes before 9
  // in this descending order, where text order would put 9 first.
  sql += " ORDER BY CAST(substr(id, 3) AS INTEGER) DESC";
  // One of two texts: from the connection's cache, not prepared at every board read.
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  if (!key.empty()) st->Bind(1, key);
  std::vector<Plan> kept;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        auto p = scanPlan(row);
        if (!p) return ::kesh::Fail(Wrap(std::move(p).error(), what));
        if (key.empty() || SameRepository(p->Repository, repository)) kept.push_back(std::move(*p));
        return Ok();
      },
      what));
  std::vector<std::string> all, resting, drafts;
  for (const Plan& p : kept) {
    all.push_back(p.ID);
    // Plans in motion get their totals from deriveView, so steps are counted only for the others.
    if (p.State != "in_motion") resting.push_back(p.ID);
    if (p.State == "draft") drafts.push_back(p.ID);
  }
  auto counts = liveStepCounts(q, resting);
  if (!counts) return ::kesh::Fail(std::move(counts).error());
  auto gates = draftGates(q, drafts);
  if (!gates) return ::kesh::Fail(std::move(gates).error());
  auto facts = planHistoryFacts(q, all);
  if (!facts) return ::kesh::Fail(std::move(facts).error());
  // Worked out while kept is still whole, since the loop below moves plans out of it.
  const auto links = planLinks(kept);

  std::vector<PlanView> out;
  out.reserve(kept.size());
  static const planFacts none;
  for (Plan& p : kept) {
    PlanView v;
    if (p.State == "in_motion") {
      auto d = deriveView(q, p.ID, memo);
      if (!d) return ::kesh::Fail(std::move(d).error());
      v = std::move(*d);
    } else {
      // A plan at rest is not derived: it gets its row, its step count and its draft gate, and its
      // step list stays empty. Without a count, Total keeps its default.
      v.Plan = std::move(p);
      if (auto it = counts->find(v.Plan.ID); it != counts->end()) v.Total = it->second;
      if (auto it = gates->find(v.Plan.ID); it != gates->end()) v.DraftGate = it->second;
    }
    // Looked up by the view's id because p may have been moved from just above.
    auto f = facts->find(v.Plan.ID);
    auto l = links.find(v.Plan.ID);
    finishView(v, f != facts->end() ? f->second : none, l != links.end() ? &l->second : nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Blocker>> stepBlockers(const Context&, const Core& s, store::Db& q, deriveMemo* memo,
                                          const std::vector<std::string>& ids) {
  memoRef m = memoOf(memo);
  std::vector<Blocker> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto v = stepView(s, q, m.get(), id);
    if (!v) return ::kesh::Fail(std::move(v).error());
    // An id that names no step still yields an entry, so the result has one Blocker for each id,
    // in the order given.
    if (!*v) {
      out.push_back(Blocker{.Task = id, .State = "unknown step", .Kind = "step"});
      continue;
    }
    out.push_back(Blocker{.Task = id, .State = (*v)->State, .Kind = "step", .Title = (*v)->Step.Title,
                          .Ended = (*v)->Ended});
  }
  return out;
}

// ---- the store's plan reads ----

Result<PlanView> Plans::GetPlan(const Context& ctx, std::string_view id) {
  return inReadTx<PlanView>(core_, [&](store::Db& q) { return getPlanOn(ctx, q, id); });
}

Result<Plan> Plans::PlanRow(const Context&, std::string_view id) {
  return inReadTx<Plan>(core_, [&](store::Db& q) { return loadPlanRow(q, TrimSpace(id)); });
}

Result<std::vector<PlanView>> Plans::ListPlans(const Context& ctx, std::string_view repository) {
  return inReadTx<std::vector<PlanView>>(core_,
                                        [&](store::Db& q) { return listPlansOn(ctx, q, repository, nullptr); });
}

Status Plans::PlanClaimSessions(const Context& ctx, const std::vector<std::string>& plans,
                                 std::map<std::string, std::vector<std::string>>& out) {
  if (plans.empty()) return Ok();
  constexpr std::string_view what = "work: reading who held claims on the plans";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // Removed steps are not filtered out, so sessions that worked on their tasks are included.
  // DISTINCT gives a session with three attempts in one plan a single row.
  auto st = (*c)->PrepareUncached(fmt::format(
      "SELECT DISTINCT ps.plan_id, a.session FROM plan_steps ps JOIN attempts a ON a.task_id = ps.task_id WHERE "
      "ps.kind = 'task' AND ps.task_id IS NOT NULL AND ps.plan_id IN ({}) ORDER BY ps.plan_id, a.session",
      inArgs(plans).first));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  for (size_t i = 0; i < plans.size(); ++i) st->Bind(static_cast<int>(i + 1), plans[i]);
  // Rows are appended to whatever out already holds; a plan without attempts gets no entry.
  return store::EachRow(*st,
                        [&](const store::Stmt& row) { out[row.Text(0)].push_back(row.Text(1)); });
}

Result<bool> Plans::HasPlanSetInMotion(const Context&, std::string_view repository) {
  // A blank repository answers false without touching the database.
  if (TrimSpace(repository).empty()) return false;
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the plans"));
  return hasPlanSetInMotion(**c, repository);
}

Result<std::map<std::string, DetailPlanStep>> Plans::PlanStepsOf(const Context&,
                                                                  const std::vector<std::string>& tasks) {
  if (tasks.empty()) return std::map<std::string, DetailPlanStep>{};
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  return planStepsOf(**c, tasks);
}

}  // namespace kesh::work
