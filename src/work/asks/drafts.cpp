/*
 * Links drafts to steps of plans in motion, turns drafts into tasks, and lists what waits on
 * mirel. A step travels as the text P-n/key: stepInMotionOf joins it from plan and key, the
 * queue's SQL cuts the plan back out to join on it, and SplitStepID takes it apart for the
 * readers. Functions given a tx run inside the caller's transaction and commit nothing themselves,
 * while the Asks methods read through the store's own connection. A plan counts only while its
 * state is "in_motion", so the same draft can leave the queue when its plan's state changes.
 */
#include "work/asks/drafts.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/rows.h"
#include "work/mirror/replay.h"
#include "work/core/additive.h"
#include "work/mirror/mirror_reads.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/plan_model.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/asks/asks.h"
#include "work/plans/plans.h"

namespace kesh::work {
namespace {

// The plan part of a step id: the text before its first "/".
constexpr std::string_view kPlanOfDraft =
    "CASE WHEN instr(t.drafted_from, '/') > 0 THEN substr(t.drafted_from, 1, instr(t.drafted_from, '/') - 1) "
    "ELSE t.drafted_from END";

}  // namespace

// With From "P-3/api" and FoldedInto "T-9" this reads "P-3/api — folded into T-9, waits on Mirel
// to settle it".
std::string MirelItem::FoldedStepLine() const {
  return From + " — folded into " + FoldedInto + ", waits on " + "Mirel" + " to settle it";
}

// The same sentence as FoldedStepLine, worded for mirel as the reader; keep the two in step when
// one changes.
std::string MirelItem::FoldedStepAsk() const {
  return From + " — folded into " + FoldedInto + ", waits on " + "you" + " to settle it";
}

// Two reads: the step that holds the task, then the state of that step's plan. A task on no step
// and a task on a plan not in motion both give empty, so callers cannot tell these apart.
Result<std::string> stepInMotionOf(store::Db& tx, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(std::optional<taskStep> step, planStepOf(tx, task));
  if (!step) return std::string();
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, step->Plan));
  if (plan.State != "in_motion") return std::string();
  return plan.ID + "/" + step->Key;
}

std::string draftedFromStep(const Core& s, store::Db& tx, const Draft& d) {
  const std::string agent(TrimSpace(d.ByAgent));
  const std::string discovered(TrimSpace(d.DiscoveredFrom));
  const std::string session(TrimSpace(d.BySession));
  // The lookups sit in a lambda so that the macros can return an error from it, while the outer
  // function returns a plain string. The first error ends the probing, and later candidates are
  // then not tried.
  auto probe = [&]() -> Result<std::string> {
    for (int i = 0; i < 3; ++i) {
      std::string task;
      if (i == 0) {
        KESH_ASSIGN_OR_RETURN(task, heldEverAs(tx, session, discovered, agent, true));
      } else if (i == 1) {
        // Without an agent name there is nobody to match a live attempt to, so the search moves on
        // to the last lookup.
        if (agent.empty()) continue;
        KESH_ASSIGN_OR_RETURN(task, liveAttemptAs(tx, session, agent));
      } else {
        KESH_ASSIGN_OR_RETURN(task, heldEverAs(tx, session, discovered, agent, false));
      }
      // A candidate that is missing, or whose task is on no step in motion, does not end the
      // search. If the first lookup finds T-4 on an idle plan and the second finds T-7 on
      // P-2/build in motion, the result is "P-2/build".
      if (task.empty()) continue;
      KESH_ASSIGN_OR_RETURN(std::string step, stepInMotionOf(tx, task));
      if (!step.empty()) return step;
    }
    return std::string();
  };
  auto got = probe();
  if (got) return *got;
  s.warnf(fmt::format("kesh: could not tell whether {}'s filing {} was made on a plan step, so it is your draft: {}\n",
                      session, Quote(d.Title), got.error().text()));
  return std::string();
}

Result<Task> fileDraftTx(const Core& s, store::Db& tx, std::string_view id, Time now, std::string_view actor,
                         const std::map<std::string, json::Raw>& data) {
  KESH_ASSIGN_OR_RETURN(Task t, loadTask(s, tx, id));
  // Makes a repeated call harmless: a task already filed gets no second event and no second issue
  // create.
  if (t.State != "draft") return t;
  const std::string state = t.OpenBlockers.empty() ? "ready" : "blocked";
  KESH_TRY(setState(tx, id, state, now));
  // The caller's data is copied first, so state and drafted_by written here replace entries of the
  // same name.
  EventData filed = data;
  filed["state"] = rawOf(state);
  filed["drafted_by"] = rawOf(t.DraftedBy);
  KESH_TRY(appendEvent(tx, now, "filed", id, actor, filed));
  // The existing link, whether there is one, and the key from the task's creation all go with the
  // queued create, in the same transaction as the state change.
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(tx, id));
  KESH_ASSIGN_OR_RETURN(std::string key, filingKeyOf(tx, id));
  KESH_TRY(queueIssueCreate(tx, now, t, link, link.has_value(), key));
  // Loaded again because t was read before setState and still says "draft".
  return loadTask(s, tx, id);
}

// json_extract raises an error on malformed JSON, so json_valid guards it and a damaged event
// reads as no key. A missing event, a missing key and an unreadable one all come back as empty;
// only a failed query is an error.
Result<std::string> filingKeyOf(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s filing key", task);
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> key,
      store::FirstValue<std::string>(
          tx,
          {"SELECT COALESCE(CASE WHEN json_valid(data) THEN json_extract(data, "
           "'$.idempotency_key') END, '') FROM "
           "events WHERE task_id = ? AND kind = 'task_created' ORDER BY id LIMIT 1",
           what},
          task));
  return key.value_or(std::string());
}

Result<std::vector<MirelItem>> Asks::MirelQueue(const Context& ctx) { return mirelQueue(ctx, kMirelOldestFirst); }

Result<std::vector<MirelItem>> Asks::mirelQueue(const Context&, std::string_view order_by) {
  constexpr std::string_view what = "work: reading the items for mirel";
  // The clause is spliced into the statement, so only the fixed ones pass.
  if (order_by != kMirelOldestFirst && order_by != kMirelByAssignment)
    return ::kesh::Fail(Code::kInvalidArgument, fmt::format("{}: no such ordering {}", what, Quote(order_by)));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // One statement, so both kinds come from one state of the file.
  const std::string sql = fmt::format(
      "SELECT kind, id, title, assignment, repository, filed_by_agent, filed_by_session, discovered_from, step, "
      "plan_repository, created_at, folded_into FROM ("
      " SELECT 'filed' AS kind, t.id AS id, t.title AS title, t.assignment AS assignment,"
      "  COALESCE(t.repository, '') AS repository, COALESCE(t.created_by_agent, '') AS filed_by_agent,"
      "  COALESCE(t.drafted_by, '') AS filed_by_session, COALESCE(t.discovered_from, '') AS discovered_from,"
      "  t.drafted_from AS step, COALESCE(p.repository, '') AS plan_repository, t.created_at AS created_at,"
      "  '' AS folded_into"
      " FROM tasks AS t JOIN plans AS p ON p.id = {} AND p.state = 'in_motion'"
      " WHERE t.state = 'draft' AND t.drafted_from <> ''"
      " UNION ALL"
      " SELECT 'folded_step', t.id, s.title, t.assignment, COALESCE(t.repository, ''), '', '', '',"
      "  s.plan_id || '/' || s.key, COALESCE(p.repository, ''),"
      "  COALESCE((SELECT e.at FROM events AS e WHERE e.task_id = t.id AND e.kind = 'folded' ORDER BY e.id DESC"
      "   LIMIT 1), t.updated_at),"
      "  COALESCE(t.folded_into, '')"
      " FROM plan_steps AS s JOIN plans AS p ON p.id = s.plan_id JOIN tasks AS t ON t.id = s.task_id"
      " WHERE s.kind = 'task' AND s.removed_at IS NULL AND p.state = 'in_motion' AND t.state = 'folded'"
      ") ORDER BY {}",
      kPlanOfDraft, order_by);
  // The database's errors carry what, so a missing table or column is told
  // by its text there.
  std::vector<MirelItem> out;
  // The column numbers follow the outer SELECT list, and both halves of the UNION must keep that
  // order. For a folded step, created_at is the time of its latest "folded" event, or the task's
  // updated_at when it has none, so it sorts by when it was folded.
  Status read = store::EachRow(**c, {sql, what}, [&](const store::Stmt& row) -> Status {
    MirelItem m;
    m.Kind = row.Text(0);
    m.ID = row.Text(1);
    m.Title = row.Text(2);
    m.Assignment = row.Text(3);
    m.Repository = row.Text(4);
    m.FiledByAgent = row.Text(5);
    m.FiledBySession = row.Text(6);
    m.DiscoveredFrom = row.Text(7);
    m.From = row.Text(8);
    const StepID split = SplitStepID(m.From);
    m.Plan = split.plan;
    m.Key = split.key;
    m.PlanRepository = row.Text(9);
    // A time that does not parse fails the whole read with the item's id, rather than leaving the
    // item out unnoticed.
    auto at = unstamp(row.TextView(10));
    if (!at)
      return ::kesh::Fail(
          Wrap(std::move(at).error(), fmt::format("work: reading {}'s created_at", m.ID)));
    m.CreatedAt = *at;
    m.FoldedInto = row.Text(11);
    out.push_back(std::move(m));
    return Ok();
  });
  if (!read) {
    // A database that lacks one of the tables or columns gives an empty queue; other errors go to
    // the caller.
    if (noSuchTable(read.error()) || noSuchColumn(read.error())) return std::vector<MirelItem>{};
    return ::kesh::Fail(std::move(read).error());
  }
  return out;
}

// Gives the id of the task on the live step the draft was made on. As a hint it has no error path:
// a draft not for mirel, a malformed step, no connection or a failed step lookup all give empty.
std::string Asks::MirelCarryOn(const Context&, const Task& t) {
  if (!t.ForMirel()) return "";
  const StepID split = SplitStepID(t.DraftedFrom);
  if (!split.ok) return "";
  auto c = core_.conn();
  if (!c) return "";
  auto step = liveStep(**c, split.plan, split.key);
  if (!step) return "";
  return step->TaskID;
}

}  // namespace kesh::work
