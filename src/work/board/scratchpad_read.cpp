/*
 * Reads one repository's tasks, with what blocks them and their attempts, over a single
 * connection. The first query picks the tasks and cuts them at the cap; the result is then sorted
 * and indexed by id. Three more queries repeat the same selection as a subquery and hang task
 * blockers, step blockers and attempts on the tasks kept. Step blockers also need their state
 * derived from the plan, which runs further queries on that connection. A failure at any stage
 * returns the error and no tasks.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "store/db.h"
#include "store/rows.h"
#include "work/core/plan_derive.h"
#include "work/board/recent.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/board/board.h"
#include "work/core/words.h"

namespace kesh::work {

namespace scratchpad_internal {

// The tasks a read covers, and its arguments in their bound order: the key,
// the ended states, since twice. Every query of the read uses both.
struct selection {
  // Its placeholders must match args in number and order: with two ended states that is 1 key + 2
  // states + 2 instants = 5.
  std::string condition;
  std::vector<std::string> args;
};

selection selectionOf(std::string key, Time since) {
  selection s;
  s.condition = "repository_key = ? AND (state NOT IN (" + endedPlaceholders() +
                ") OR updated_at >= ? OR created_at >= ?)";
  s.args.push_back(std::move(key));
  for (const std::string& e : endedStates()) s.args.push_back(e);
  // Stamped because the columns hold stamps as text and SQLite compares them as such. An ended
  // task updated or created exactly at since still counts.
  const std::string from = stamp(since);
  s.args.push_back(from);
  s.args.push_back(from);
  return s;
}

// Returns the next free parameter index, so a query with more placeholders goes on from there:
// five arguments bound from 1 give 6.
int bindSelection(store::Stmt& st, const selection& s, int from = 1) {
  for (const std::string& a : s.args) st.Bind(from++, a);
  return from;
}

// NULL, empty and unreadable text all come back as nullopt, so one bad stamp does not fail the
// read.
std::optional<Time> optionalTime(const store::Stmt& st, int col) {
  if (st.IsNull(col) || st.TextView(col).empty()) return std::nullopt;
  auto t = unstamp(st.TextView(col));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace scratchpad_internal


bool ScratchpadTask::Closed() const { return IsEndedState(State); }

Result<std::vector<ScratchpadTask>> Board::ScratchpadTasks(const Context& ctx, std::string_view repository,
                                                            Time since) {
  return scratchpadTasks(ctx, repository, since, nullptr);
}

Result<std::vector<ScratchpadTask>> Board::scratchpadTasks(const Context&, std::string_view repository, Time since,
                                                            deriveMemo* carried) {
  std::vector<ScratchpadTask> out;
  std::string key = RepositoryKey(repository);
  if (key.empty()) return out;
  memoRef memo = memoOf(carried);
  const scratchpad_internal::selection sel = scratchpad_internal::selectionOf(std::move(key), since);
  // Carries no LIMIT, so the child queries built on it can return rows of tasks the cap cut off;
  // keptTask filters those out.
  const std::string within = "SELECT id FROM tasks WHERE " + sel.condition;

  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the scratchpad's tasks"));
  store::Db& q = **c;

  {
    constexpr std::string_view kWhat = "work: reading the scratchpad's tasks";
    // "state IN (ended)" is 0 for open tasks and 1 for ended ones, so the cap drops the least
    // recently updated ended tasks first. With 1,990 open and 50 ended, all the open ones and the
    // 10 latest ended ones stay. The id settles ties, so the cut is repeatable.
    auto st = q.PrepareUncached(
        "SELECT id, title, COALESCE(summary,''), assignment, COALESCE(repository,''), state, created_by_session, "
        "created_by_agent, created_at, updated_at FROM tasks WHERE " +
        sel.condition + " ORDER BY state IN (" + endedPlaceholders() + "), updated_at DESC, id LIMIT ?");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
    int arg = scratchpad_internal::bindSelection(*st, sel);
    // The ORDER BY has placeholders of its own, so the ended states are bound a second time, after
    // the selection's arguments and before the limit.
    for (const std::string& e : endedStates()) st->Bind(arg++, e);
    st->Bind(arg, ScratchpadTaskCap);
    KESH_TRY(store::EachRow(
        *st,
        [&](const store::Stmt& row) {
          ScratchpadTask t;
          t.ID = row.Text(0);
          t.Title = row.Text(1);
          t.Summary = row.Text(2);
          t.Assignment = row.Text(3);
          t.Repository = row.Text(4);
          t.State = row.Text(5);
          t.CreatedBySession = row.Text(6);
          t.CreatedByAgent = row.Text(7);
          t.CreatedAt = unstampOrZero(row.TextView(8));
          t.UpdatedAt = unstampOrZero(row.TextView(9));
          out.push_back(std::move(t));
        },
        kWhat));
  }
  if (out.empty()) return out;
  // The query's order only served the cut. This one must be in place before kept records
  // positions.
  std::stable_sort(out.begin(), out.end(), [](const ScratchpadTask& a, const ScratchpadTask& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  // Maps id to position in out; reordering out after this would attach children to the wrong
  // tasks.
  std::unordered_map<std::string, size_t> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) kept.emplace(out[i].ID, i);
  auto keptTask = [&](std::string_view id) -> ScratchpadTask* {
    auto it = kept.find(std::string(id));
    return it == kept.end() ? nullptr : &out[it->second];
  };

  {
    constexpr std::string_view kWhat = "work: reading the scratchpad's blockers";
    // The inner join leaves out a blocker whose task row does not exist, whereas a step that is
    // not found is still listed.
    auto st = q.PrepareUncached(
        "SELECT b.task_id, b.blocked_by, t.state, t.updated_at FROM task_blocks b JOIN tasks t ON t.id = b.blocked_by "
        "WHERE b.blocked_by_kind = 'task' AND b.task_id IN (" +
        within + ") ORDER BY b.task_id, b.blocked_by");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
    scratchpad_internal::bindSelection(*st, sel);
    KESH_TRY(store::EachRow(
        *st,
        [&](const store::Stmt& row) {
          ScratchpadTask* t = keptTask(row.TextView(0));
          if (t == nullptr) return;
          ScratchpadBlocker b{row.Text(1), row.Text(2), "task", Time{}};
          // The blocker's last update serves as its closing time.
          if (IsEndedState(b.State)) b.ClosedAt = unstampOrZero(row.TextView(3));
          t->Blockers.push_back(std::move(b));
        },
        kWhat));
  }

  {
    constexpr std::string_view kWhat = "work: reading the scratchpad's step blockers";
    std::vector<std::pair<std::string, std::string>> steps;
    {
      auto st = q.PrepareUncached(
          "SELECT task_id, blocked_by FROM task_blocks WHERE blocked_by_kind = 'step' AND task_id IN (" + within +
          ") ORDER BY task_id, blocked_by");
      if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
      scratchpad_internal::bindSelection(*st, sel);
      KESH_TRY(store::EachRow(
          *st,
          [&](const store::Stmt& row) {
            // Dropping cut tasks here avoids deriving plans for them, and lets the loop below use
            // keptTask's result without a null check.
            if (keptTask(row.TextView(0)) != nullptr) steps.emplace_back(row.Text(0), row.Text(1));
          },
          kWhat));
    }  // the cursor is closed before any plan is derived on the same connection
    for (auto& [task, step] : steps) {
      // "unknown step" stands unless a step view is found.
      ScratchpadBlocker b{step, "unknown step", "step", Time{}};
      KESH_ASSIGN_OR_RETURN(std::optional<StepView> v, stepViewOf(q, memo.get(), step));
      if (v) {
        b.State = v->State;
        // An ended step reads "completed" whatever its own state line says; without an end time,
        // ClosedAt stays zero.
        if (v->Ended) {
          b.State = "completed";
          if (v->EndedAt) b.ClosedAt = *v->EndedAt;
        }
      }
      keptTask(task)->Blockers.push_back(std::move(b));
    }
  }

  {
    auto st = q.PrepareUncached(
        "SELECT task_id, n, session, agent, started_at, lease_expires_at, ended_at, COALESCE(outcome,''), "
        "checkpoint_path, note FROM attempts WHERE task_id IN (" +
        within + ") ORDER BY task_id, n");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading the scratchpad's attempts"));
    scratchpad_internal::bindSelection(*st, sel);
    KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) {
      ScratchpadTask* t = keptTask(row.TextView(0));
      if (t == nullptr) return;
      Attempt a;
      a.TaskID = row.Text(0);
      a.N = row.Int64(1);
      a.Session = row.Text(2);
      a.Agent = row.Text(3);
      a.StartedAt = unstampOrZero(row.TextView(4));
      // These two may be absent, so they stay optional, while an unreadable start becomes the zero
      // time.
      a.LeaseExpiresAt = scratchpad_internal::optionalTime(row, 5);
      a.EndedAt = scratchpad_internal::optionalTime(row, 6);
      a.Outcome = row.Text(7);
      a.CheckpointPath = row.Text(8);
      a.Note = row.Text(9);
      t->Attempts.push_back(std::move(a));
    }));
  }
  return out;
}

}  // namespace kesh::work
