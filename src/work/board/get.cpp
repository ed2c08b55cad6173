// One task with everything recorded about it, read in one transaction.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "store/db.h"
#include "store/rows.h"
#include "work/tasks/folds.h"
#include "work/core/ids.h"
#include "work/board/board_lines.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/plans/reading_use.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/board/board.h"
#include "work/core/touched.h"

namespace kesh::work {

namespace {

// Every row of one task's table, scanned into `out` in the statement's order.
template <typename Scan, typename Row>
Status readTaskRows(store::Db& tx, const std::string& sql, const std::string& task, std::string_view what,
                    Scan scan, std::vector<Row>& out) {
  // One text per task and table, such as "work: reading T7's attempts" for a task T7, handed to
  // the row reader together with the SQL.
  const std::string where = fmt::format("work: reading {}'s {}", task, what);
  return store::EachRow(
      tx, {sql, where},
      [&](const store::Stmt& st) -> Status {
        auto row = scan(st);
        if (!row) return ::kesh::Fail(std::move(row).error());
        out.push_back(std::move(*row));
        return Ok();
      },
      task);
}

// Works on d.Task.ID, so the task must already be loaded into d. Attempts are appended in the
// order of n.
Status getAttempts(store::Db& tx, TaskDetail& d) {
  static const std::string kSQL = fmt::format("SELECT {} FROM attempts WHERE task_id = ? ORDER BY n", kAttemptColumns);
  return readTaskRows(tx, kSQL, d.Task.ID, "attempts", [](auto& st) { return scanAttempt(st); }, d.Attempts);
}

// Appends in id order. The rows are as stored; getOn fills in PreparedReading and AgentTurnSince
// afterwards, in its own loops.
Status getQuestions(store::Db& tx, TaskDetail& d) {
  static const std::string kSQL =
      fmt::format("SELECT {} FROM human_requests WHERE task_id = ? ORDER BY id", kRequestColumns);
  return readTaskRows(tx, kSQL, d.Task.ID, "questions", [](auto& st) { return scanRequest(st); }, d.Questions);
}

// Reads only the blockers that are tasks. The join leaves out a row whose blocking task is not
// stored. No order is asked for here, because getOn adds the step blockers to the same list and
// then sorts it whole.
Status getTaskBlockers(store::Db& tx, TaskDetail& d) {
  const std::string what = fmt::format("work: reading {}'s blockers", d.Task.ID);
  auto st = tx.Prepare(
      "SELECT b.blocked_by, t.state FROM task_blocks b JOIN tasks t ON t.id = b.blocked_by "
      "WHERE b.task_id = ? AND b.blocked_by_kind = 'task'");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, d.Task.ID);
  return store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        d.Blockers.push_back(Blocker{.Task = row.Text(0), .State = row.Text(1), .Kind = "task"});
      },
      what);
}

Status getBlocking(store::Db& tx, TaskDetail& d) {
  const std::string what = fmt::format("work: reading what {} blocks", d.Task.ID);
  KESH_TRY(store::EachRow(
      tx,
      {"SELECT task_id FROM task_blocks WHERE blocked_by = ? AND blocked_by_kind = 'task'", what},
      [&](const store::Stmt& row) { d.Blocking.push_back(row.Text(0)); }, d.Task.ID));
  // The query gives no order, so the ids are sorted once all of them are in.
  sortIDs(d.Blocking);
  return Ok();
}

// Goes by id, so events with equal times keep a fixed order. A NULL actor or data reads as empty
// text, while a time that unstamp refuses fails the whole read.
Status getEvents(store::Db& tx, TaskDetail& d) {
  const std::string what = fmt::format("work: reading {}'s events", d.Task.ID);
  auto st = tx.Prepare(
      "SELECT id, at, kind, COALESCE(task_id, ''), COALESCE(actor, ''), COALESCE(data, '') FROM events "
      "WHERE task_id = ? ORDER BY id");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, d.Task.ID);
  return store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    Event e;
    e.ID = row.Int64(0);
    auto at = unstamp(row.TextView(1));
    if (!at) return ::kesh::Fail(Wrap(std::move(at).error(), "work: reading an event's timestamp"));
    e.At = *at;
    e.Kind = row.Text(2);
    e.TaskID = row.Text(3);
    e.Actor = row.Text(4);
    e.Data = json::Raw{row.Text(5), false};
    d.Events.push_back(std::move(e));
    return Ok();
  });
}

}  // namespace

namespace {

// Fills d one part at a time and stops at the first error. The order matters: the task comes first
// because the later reads use its ID and BlockedBySteps, and the questions come before the two
// loops that complete them. The list reads append, so d must come in empty.
Status getOn(const Context& ctx, const Core& s, store::Db& tx, deriveMemo* memo, std::string_view id,
             TaskDetail& d) {
  auto t = loadTask(s, tx, id);
  if (!t) return ::kesh::Fail(std::move(t).error());
  d.Task = std::move(*t);
  // A reference into d, not a copy: d.Task must not be replaced or moved from below this line. The
  // reads go by the loaded task's ID, not by the id argument.
  const std::string& task = d.Task.ID;

  auto refs = taskRefs(tx, task);
  if (!refs) return ::kesh::Fail(std::move(refs).error());
  d.Refs = std::move(*refs);

  auto addenda = taskAddenda(tx, task);
  if (!addenda) return ::kesh::Fail(std::move(addenda).error());
  d.Addenda = std::move(*addenda);

  auto paths = taskPaths(tx, task);
  if (!paths) return ::kesh::Fail(std::move(paths).error());
  d.Touched = std::move(paths->first);
  d.PathsMore = static_cast<int64_t>(paths->second);
  // Paths repeats the bare path texts of Touched, in the same order; PathsMore applies to both
  // lists.
  for (const Path& p : d.Touched) d.Paths.push_back(p.Path);

  KESH_TRY(getAttempts(tx, d));
  KESH_TRY(getQuestions(tx, d));

  // Read once for the whole task and looked up by question id. A question with no PreparedBy is
  // passed over, and a prepared one without an entry gets 0.
  auto copied = copiedReadings(ctx, tx, task);
  if (!copied) return ::kesh::Fail(std::move(copied).error());
  for (HumanRequest& q : d.Questions) {
    if (q.PreparedBy.empty()) continue;
    auto it = copied->find(q.ID);
    q.PreparedReading = it == copied->end() ? 0 : it->second;
  }
  // Asked only for answered questions, each from its own answer time; an open one has no instant
  // to measure from.
  for (HumanRequest& q : d.Questions) {
    if (!q.AnsweredAt) continue;
    auto since = agentTurnSince(ctx, tx, task, *q.AnsweredAt);
    if (!since) return ::kesh::Fail(std::move(since).error());
    q.AgentTurnSince = *since;
  }

  // Both kinds of blocker must be in d.Blockers before the sort, or the step blockers would simply
  // trail the task blockers.
  KESH_TRY(getTaskBlockers(tx, d));
  auto steps = stepBlockers(ctx, s, tx, memo, d.Task.BlockedBySteps);
  if (!steps) return ::kesh::Fail(std::move(steps).error());
  for (Blocker& b : *steps) d.Blockers.push_back(std::move(b));
  sortBlockers(d.Blockers);

  auto step = planStepOf(tx, task);
  if (!step) return ::kesh::Fail(std::move(step).error());
  if (*step) d.PlanStep = DetailPlanStep{(*step)->Plan, (*step)->Key, (*step)->Title, (*step)->PlanTitle, std::nullopt};

  KESH_TRY(getBlocking(tx, d));
  return getEvents(tx, d);
}

}  // namespace

// All parts are read through the one tx, so they describe the same state of the store. The memo
// lives for this call alone. The detail is cleared inside the callback, so a run of it never
// appends to earlier rows. After an error, out may be partly filled and is not to be used.
Status Board::Get(const Context& ctx, std::string_view id, TaskDetail& out) {
  deriveMemo memo;
  return core_.withTxOn(ctx, "work.get", "", [&](store::Db& tx) -> Status {
    out = TaskDetail{};
    return getOn(ctx, core_, tx, &memo, id, out);
  });
}

}  // namespace kesh::work
