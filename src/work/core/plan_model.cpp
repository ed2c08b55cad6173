#include "work/core/plan_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

namespace {

Time timeOrZero(const store::Stmt& st, int col) { return unstampOrZero(st.TextView(col)); }

// A data member that is JSON text; none for another kind.
std::optional<std::string> dataText(const PlanEvent& e, const std::string& key) {
  auto it = e.Data.find(key);
  if (it == e.Data.end()) return std::nullopt;
  auto s = json::Decode<std::string>(it->second.bytes);
  if (!s) return std::nullopt;
  return *s;
}

std::map<std::string, json::Raw> dataObject(std::string_view text) {
  std::map<std::string, json::Raw> out;
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->root().IsObject()) return out;
  doc->root().ForEachMember([&](std::string_view k, json::Value v) {
    out[std::string(k)] = json::Raw::Trusted(v.Dump());
    return true;
  });
  return out;
}

Result<PlanEvent> scanEvent(const store::Stmt& st) {
  PlanEvent e;
  e.ID = st.Int64(0);
  e.Plan = st.Text(1);
  e.At = timeOrZero(st, 2);
  e.Kind = st.Text(3);
  e.Actor = st.Text(4);
  e.Data = dataObject(st.TextView(5));
  return e;
}

constexpr std::string_view kEventColumns = "id, plan_id, at, kind, actor, data";

}  // namespace

// ---- records ----

bool Changed(const std::optional<OrderChange>& c) {
  return c && (!c->Added.empty() || !c->Removed.empty());
}

std::string StepView::StepTaskID() const { return std::string(StepTaskIDView()); }

std::string_view StepView::StepTaskIDView() const {
  if (Task && !Task->ID.empty()) return Task->ID;
  return Step.TaskID;
}

std::shared_ptr<const HumanRequest> StepView::OpenLaunchQuestion() const {
  if (Step.RemovedAt || Step.Kind != "launch" || !Question || Question->AnsweredAt) return nullptr;
  return Question;
}

std::string PlanLink::StoppedWhen(const std::function<std::string(Time)>& day) const {
  if (NeverStarted) return "stopped before it started";
  if (!StoppedAt) return "";
  return "stopped " + day(*StoppedAt);
}

// ---- ids and keys ----

std::string PlanStepKey(std::string_view plan, std::string_view key, int restated) {
  std::string out = fmt::format("plan|{}|{}", plan, key);
  if (restated > 0) out += fmt::format("|{}", restated + 1);
  return out;
}

bool isPlanStepKey(std::string_view key, std::string_view plan, std::string_view step) {
  const std::string bare = PlanStepKey(plan, step, 0);
  if (!key.starts_with(bare)) return false;
  std::string_view rest = key.substr(bare.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '|') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- row reads ----

Error NoPlan(std::string_view id) {
  return MakeRefusal(fmt::format("there is no plan {}.", TrimSpace(id)));
}

std::optional<Time> nullTime(const store::Stmt& st, int col) {
  // A NULL column reads as empty text.
  const std::string_view text = st.TextView(col);
  if (text.empty()) return std::nullopt;
  auto t = unstamp(text);
  if (!t) return std::nullopt;
  return *t;
}

const std::string_view kPlanColumns =
    "id, title, goal, done_when, state, repository, created_by_session, created_by_agent, created_at, "
    "updated_at, started_at, stopped_at, stop_reason, COALESCE(exploration_id, ''), COALESCE(replaces, '')";

const std::string_view kPlanStepColumns =
    "plan_id, key, kind, title, brief, lane, question, expected, check_url, check_state, position, removed_at, "
    "COALESCE(task_id, ''), COALESCE(request_id, 0), COALESCE(supplied_ref, ''), COALESCE(supplied_by, ''), "
    "supplied_at, COALESCE(supplied_basis, ''), COALESCE(observed_session, ''), COALESCE(observed_helper, ''), "
    "observed_at, reached_at, created_at, updated_at, details, acceptance, size";

namespace {

void fillPlan(const store::Stmt& st, Plan& p) {
  p.ID = st.Text(0);
  p.Title = st.Text(1);
  p.Goal = st.Text(2);
  p.DoneWhen = st.Text(3);
  p.State = st.Text(4);
  p.Repository = st.Text(5);
  p.CreatedBySession = st.Text(6);
  p.CreatedByAgent = st.Text(7);
  p.CreatedAt = timeOrZero(st, 8);
  p.UpdatedAt = timeOrZero(st, 9);
  p.StartedAt = nullTime(st, 10);
  p.StoppedAt = nullTime(st, 11);
  p.StopReason = st.Text(12);
  p.Exploration = st.Text(13);
  p.ReplacesID = st.Text(14);
}

}  // namespace

Result<Plan> scanPlan(const store::Stmt& st) {
  if (st.ColumnCount() != 15) return ::kesh::Fail(Code::kInternal, "work: a plan row of the wrong width");
  Plan p;
  fillPlan(st, p);
  return p;
}

namespace {

// Filled in place, each text straight from its column: a derivation scans
// every step, and a step is a large record to move. `stamps` reads the
// times of the whole run of rows.
Status fillPlanStep(const store::Stmt& st, PlanStep& s, stampReader& stamps) {
  if (st.ColumnCount() != 27) return ::kesh::Fail(Code::kInternal, "work: a plan step row of the wrong width");
  setText(s.Plan, st.TextView(0));
  setText(s.Key, st.TextView(1));
  setText(s.Kind, st.TextView(2));
  setText(s.Title, st.TextView(3));
  setText(s.Brief, st.TextView(4));
  setText(s.Lane, st.TextView(5));
  setText(s.Question, st.TextView(6));
  setText(s.Expected, st.TextView(7));
  setText(s.Check.URL, st.TextView(8));
  setText(s.Check.State, st.TextView(9));
  if (!s.Check.URL.empty()) {
    if (auto ref = RefFromURL(s.Check.URL)) {
      s.Check.Repo = ref->Repo;
      s.Check.Number = ref->ID;
    }
  }
  s.Position = st.Int64(10);
  // Every other read takes a step as removed when removed_at is not NULL, so
  // a text that does not read still removes it (at the zero time).
  if (!st.IsNull(11)) s.RemovedAt = stamps.orZero(st.TextView(11));
  setText(s.TaskID, st.TextView(12));
  s.RequestID = st.Int64(13);
  setText(s.SuppliedRef, st.TextView(14));
  setText(s.SuppliedBy, st.TextView(15));
  s.SuppliedAt = stamps.read(st.TextView(16));
  setText(s.SuppliedBasis, st.TextView(17));
  setText(s.ObservedSession, st.TextView(18));
  setText(s.ObservedHelper, st.TextView(19));
  s.ObservedAt = stamps.read(st.TextView(20));
  s.ReachedAt = stamps.read(st.TextView(21));
  s.CreatedAt = stamps.orZero(st.TextView(22));
  s.UpdatedAt = stamps.orZero(st.TextView(23));
  setText(s.Details, st.TextView(24));
  setText(s.Acceptance, st.TextView(25));
  setText(s.Size, st.TextView(26));
  return Ok();
}

}  // namespace

Result<PlanStep> scanPlanStep(const store::Stmt& st) {
  PlanStep s;
  stampReader stamps;
  KESH_TRY(fillPlanStep(st, s, stamps));
  return s;
}

namespace {

// The plan row of `sql`, whose sixteenth column, when `steps` is given, is
// the plan's step count.
Result<Plan> planRow(store::Db& q, std::string_view id, const std::string& sql, int64_t* steps) {
  const std::string what = fmt::format("work: reading plan {}", id);
  const int width = steps ? 16 : 15;
  Plan p;
  KESH_ASSIGN_OR_RETURN(
      bool found, store::FirstRow(
                      q, {sql, what},
                      [&](const store::Stmt& row) -> Status {
                        if (row.ColumnCount() != width) {
                          return ::kesh::Fail(Wrap(
                              Error(Code::kInternal, "work: a plan row of the wrong width"), what));
                        }
                        fillPlan(row, p);
                        if (steps) *steps = row.Int64(15);
                        return Ok();
                      },
                      id));
  if (!found) return ::kesh::Fail(MakeRefusal(fmt::format("there is no plan {}.", id)));
  return p;
}

}  // namespace

Result<Plan> loadPlanRow(store::Db& q, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM plans WHERE id = ?", kPlanColumns);
  return planRow(q, id, sql, nullptr);
}

Result<Plan> loadPlanRow(store::Db& q, std::string_view id, int64_t& steps) {
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT COUNT(*) FROM plan_steps s WHERE s.plan_id = plans.id) FROM plans WHERE id = ?",
      kPlanColumns);
  return planRow(q, id, sql, &steps);
}

Status loadPlanStepsInto(store::Db& q, std::string_view id, const std::function<PlanStep&()>& next) {
  static const std::string sql =
      fmt::format("SELECT {} FROM plan_steps WHERE plan_id = ? ORDER BY position, key", kPlanStepColumns);
  auto failed = [&](Error e) { return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s steps", id))); };
  // Cached: every derivation runs it.
  auto st = q.Prepare(sql);
  if (!st) return failed(std::move(st).error());
  st->Bind(1, id);
  stampReader stamps;
  if (Status s = store::EachRow(
          *st, [&](const store::Stmt& row) { return fillPlanStep(row, next(), stamps); });
      !s)
    return failed(std::move(s).error());
  return Ok();
}

Result<std::vector<PlanStep>> loadPlanSteps(store::Db& q, std::string_view id) {
  std::vector<PlanStep> out;
  KESH_TRY(loadPlanStepsInto(q, id, [&]() -> PlanStep& { return out.emplace_back(); }));
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> loadPlanEdges(store::Db& q, std::string_view id) {
  const std::string what = fmt::format("work: reading {}'s order", id);
  std::map<std::string, std::vector<std::string>> out;
  KESH_TRY(store::EachRow(
      q,
      {"SELECT step_key, after_key FROM plan_edges WHERE plan_id = ? ORDER BY step_key, after_key",
       what},
      [&](const store::Stmt& row) { out[row.Text(0)].push_back(row.Text(1)); }, id));
  return out;
}

Result<std::vector<PlanEvent>> planEvents(store::Db& q, std::string_view id) {
  auto events = queryAll<PlanEvent>(
      q, scanEvent, fmt::format("SELECT {} FROM plan_events WHERE plan_id = ? ORDER BY id", kEventColumns), id);
  if (!events) return ::kesh::Fail(Wrap(std::move(events).error(), fmt::format("work: reading {}'s history", id)));
  return events;
}

// ---- history facts ----

void planFacts::note(const PlanEvent& e) {
  const std::string& k = e.Kind;
  if (k == "amended" || k == "restated" || k == "step_removed") {
    if ((e.Data.count("instruction") || e.Data.count("sorted_by")) && e.At != Time{}) {
      amendedAt = e.At;
      const std::string actor(TrimSpace(e.Actor));
      amendedBy = actor == "an unbound session" ? "" : actor;
    }
  }
  if (k == "stopped") {
    if (auto by = dataText(e, "stopped_by")) stoppedBy = std::string(TrimSpace(*by));
  } else if (k == "branch_set") {
    if (auto ref = dataText(e, "ref")) {
      branch = std::string(TrimSpace(*ref));
      merged.clear();
      branchPR.clear();
    }
  } else if (k == "branch_merged") {
    if (auto ref = dataText(e, "ref"); ref && !ref->empty()) {
      const bool seen =
          std::any_of(merged.begin(), merged.end(), [&](const std::string& m) { return EqualFold(m, *ref); });
      if (!seen) merged.push_back(*ref);
    }
  } else if (k == "branch_pr") {
    if (auto ref = dataText(e, "ref"); ref && !ref->empty()) branchPR = *ref;
  }
  if (k == "paused" || k == "restated") {
    if (auto step = dataText(e, "step")) paused[*step] = k == "paused";
  }
}

planFacts historyFacts(const std::vector<PlanEvent>& events) {
  planFacts f;
  for (const PlanEvent& e : events) f.note(e);
  return f;
}

Result<std::map<std::string, planFacts>> planHistoryFacts(store::Db& q, const std::vector<std::string>& plans) {
  std::map<std::string, planFacts> out;
  if (plans.empty()) return out;
  static const std::vector<std::string> kinds = {"amended",    "restated",      "step_removed", "stopped",
                                                 "branch_set", "branch_merged", "branch_pr",    "paused"};
  std::vector<std::string> args = plans;
  args.insert(args.end(), kinds.begin(), kinds.end());
  std::string sql = fmt::format("SELECT {} FROM plan_events WHERE plan_id IN ({}) AND kind IN ({}) ORDER BY id",
                                kEventColumns, inArgs(plans).first, inArgs(kinds).first);
  KESH_TRY(store::EachRow(
      q, {sql, "work: reading the plans' history", /*cached=*/false},
      [&](const store::Stmt& row) {
        auto e = scanEvent(row);
        out[e->Plan].note(*e);
      },
      args));
  return out;
}

Result<std::map<std::string, HumanRequest>> draftGates(store::Db& q, const std::vector<std::string>& plans) {
  std::map<std::string, HumanRequest> out;
  if (plans.empty()) return out;
  const std::string what = "work: reading the drafts' set-in-motion questions";
  KESH_TRY(store::EachRow(
      q,
      {fmt::format(
           "SELECT {} FROM human_requests WHERE id IN (SELECT request_id FROM plan_steps WHERE "
           "plan_id IN ({}) "
           "AND key = 'set-in-motion' AND removed_at IS NULL AND request_id > 0) ORDER BY id",
           kRequestColumns, inArgs(plans).first),
       what, /*cached=*/false},
      [&](const store::Stmt& row) -> Status {
        auto r = scanRequest(row);
        if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
        if (!r->StepPlan.empty()) out[r->StepPlan] = std::move(*r);
        return Ok();
      },
      plans));
  return out;
}

// ---- the steps a task was filed for ----

namespace {

// Past this many tasks (the daemon asks for every open task on each work
// change), the ids any step names are read from the task index first and
// only those tasks are asked for: matching a long bound list costs far more
// than walking the task steps a file holds.
constexpr size_t kTasksAskedWhole = 64;

}  // namespace

Result<std::map<std::string, std::vector<taskStep>>> stepsOfTasks(store::Db& q,
                                                                   const std::vector<std::string>& tasks) {
  std::map<std::string, std::vector<taskStep>> out;
  if (tasks.empty()) return out;
  auto what = [&tasks] { return fmt::format("work: reading the plan steps of [{}]", fmt::join(tasks, " ")); };
  std::vector<std::string> named;
  const std::vector<std::string>* asked = &tasks;
  if (tasks.size() > kTasksAskedWhole) {
    auto st = q.Prepare("SELECT DISTINCT task_id FROM plan_steps WHERE task_id IS NOT NULL");
    if (!st) {
      if (noSuchTable(st.error())) return out;
      return ::kesh::Fail(Wrap(std::move(st).error(), what()));
    }
    std::unordered_set<std::string> stepped;
    if (Status s =
            store::EachRow(*st, [&](const store::Stmt& row) { stepped.insert(row.Text(0)); });
        !s) {
      if (noSuchTable(s.error())) return out;
      return ::kesh::Fail(Wrap(std::move(s).error(), what()));
    }
    if (stepped.empty()) return out;
    for (const std::string& t : tasks)
      if (stepped.contains(t)) named.push_back(t);
    if (named.empty()) return out;
    asked = &named;
  }
  auto ids = json::Encode(*asked);
  if (!ids) return ::kesh::Fail(Wrap(std::move(ids).error(), what()));
  // The plan number is the id from its third character on.
  auto st = q.Prepare(
      "SELECT s.task_id, s.plan_id, s.key, s.title, COALESCE(p.title, '') FROM plan_steps AS s "
      "LEFT JOIN plans AS p ON p.id = s.plan_id "
      "WHERE s.task_id IN (SELECT value FROM json_each(?)) AND s.removed_at IS NULL "
      "ORDER BY s.task_id, (COALESCE(p.state, '') <> 'in_motion'), CAST(substr(s.plan_id, 3) AS INTEGER), "
      "s.plan_id, s.key");
  if (!st) {
    if (noSuchTable(st.error())) return out;
    return ::kesh::Fail(Wrap(std::move(st).error(), what()));
  }
  st->Bind(1, *ids);
  Status read = store::EachRow(*st, [&](const store::Stmt& row) {
    taskStep t{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)};
    out[t.Task].push_back(std::move(t));
  });
  if (!read && !noSuchTable(read.error()))
    return ::kesh::Fail(Wrap(std::move(read).error(), what()));
  return out;
}

Result<std::optional<taskStep>> planStepOf(store::Db& q, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(auto steps, stepsOfTasks(q, {std::string(task)}));
  auto it = steps.find(std::string(task));
  if (it == steps.end() || it->second.empty()) return std::optional<taskStep>();
  return std::optional<taskStep>(it->second.front());
}

Result<std::map<std::string, DetailPlanStep>> planStepsOf(store::Db& q, const std::vector<std::string>& tasks) {
  KESH_ASSIGN_OR_RETURN(auto steps, stepsOfTasks(q, tasks));
  std::map<std::string, DetailPlanStep> out;
  for (auto& [task, list] : steps) {
    if (list.empty()) continue;
    const taskStep& s = list.front();
    out[task] = DetailPlanStep{s.Plan, s.Key, s.Title, s.PlanTitle, std::nullopt};
  }
  return out;
}

Result<bool> hasPlanSetInMotion(store::Db& q, std::string_view repository) {
  if (TrimSpace(repository).empty()) return false;
  const std::string what = "work: reading the plans";
  auto st = q.Prepare(
      "SELECT COALESCE(repository, '') FROM plans WHERE state <> 'draft' AND repository_key IN (?, '')");
  // A missing table means no plans; a missing column, an older file.
  auto failed = [&](Error err) -> Result<bool> {
    if (noSuchTable(err)) return false;
    Error e = NotYetOpened(err);
    if (AsRefusal(e)) return ::kesh::Fail(std::move(e));
    return ::kesh::Fail(Wrap(std::move(err), what));
  };
  if (!st) return failed(std::move(st).error());
  st->Bind(1, RepositoryKey(repository));
  bool found = false;
  if (Status s = store::EachRow(*st,
                                [&](const store::Stmt& row) {
                                  found = SameRepository(row.TextView(0), repository);
                                  return !found;
                                });
      !s)
    return failed(std::move(s).error());
  return found;
}

}  // namespace kesh::work
