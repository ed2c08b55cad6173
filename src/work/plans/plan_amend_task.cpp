// Carrying an amended step's words onto the task the step filed.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_outbox.h"
#include "work/mirror/mirror_reads.h"
#include "work/plans/plans.h"
#include "work/core/refs.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/touched.h"

namespace kesh::work {

// With an empty key this falls back to the overload that asks about the plan alone. Otherwise the
// task counts as filed by the step when one of its task_created events names both the plan and the
// step key. json_valid is there because SQLite's json_extract raises an error on malformed JSON.
Result<bool> planFiledTx(store::Db& q, std::string_view task, std::string_view plan, std::string_view key) {
  if (key.empty()) return planFiledTx(q, task, plan);
  auto n = q.QueryInt64(
      "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind = ? AND json_valid(data) "
      "AND json_extract(data, '$.from_plan') = ? AND json_extract(data, '$.plan_step') = ?",
      task, "task_created", plan, key);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading who filed {}", task)));
  return *n > 0;
}

namespace {

// One of the four words a step gives its task; the column is fixed here
// and never comes from outside.
struct taskWord {
  std::string_view name;
  std::string_view column;
  // stepBefore and stepAfter are the step's wording around the edit, while task is the text the
  // task row holds now. The first pair decides whether the edit concerns this column, and the last
  // pair whether a write is needed.
  std::string stepBefore;
  std::string stepAfter;
  std::string task;
};

// A step without details lends its brief as the description, so editing the brief of such a step
// changes both the task's summary and its description.
std::string descriptionOf(const PlanStep& s) { return s.Details.empty() ? s.Brief : s.Details; }

}  // namespace

Result<filedTaskAmend> amendFiledTaskTx(const Context&, store::Db& tx, std::string_view words,
                                        std::string_view session, const Plan& plan, const PlanStep& before,
                                        const PlanStep& after, std::string_view agent, std::string_view via,
                                        Time at) {
  const std::string task = after.TaskID;
  const std::string what = fmt::format("work: reading {}'s words", task);
  std::string state, repository;
  std::vector<taskWord> all;
  KESH_ASSIGN_OR_RETURN(
      bool found,
      store::FirstRow(
          tx,
          {"SELECT state, title, COALESCE(summary, ''), COALESCE(description, ''), "
           "COALESCE(acceptance, ''), COALESCE(repository, '') FROM tasks WHERE id = ?",
           what},
          [&](const store::Stmt& row) {
            state = row.Text(0);
            repository = row.Text(5);
            // The order of these entries matters, because title, description and acceptance are
            // picked out below by the indexes 0, 2 and 3.
            all = {
                {"title", "title", before.Title, after.Title, row.Text(1)},
                {"summary", "summary", before.Brief, after.Brief, row.Text(2)},
                {"description", "description", descriptionOf(before), descriptionOf(after),
                 row.Text(3)},
                {"acceptance", "acceptance", before.Acceptance, after.Acceptance, row.Text(4)},
            };
          },
          task));
  if (!found) return ::kesh::Fail(Wrap(::kesh::Error(Code::kNotFound, "no such task"), what));
  // A task in one of these four states keeps its words, and the empty result tells the caller that
  // nothing happened.
  if (state == "completed" || state == "failed" || state == "folded" || state == "declined") return filedTaskAmend{};

  std::vector<const taskWord*> candidates;
  // Only words the edit itself changed are candidates. A task text that already differed from the
  // step for another reason stays as it is when the edit leaves that word alone.
  for (const taskWord& w : all)
    if (!SameWords(w.stepBefore, w.stepAfter)) candidates.push_back(&w);
  if (candidates.empty()) return filedTaskAmend{};
  KESH_ASSIGN_OR_RETURN(bool filed, planFiledTx(tx, task, plan.ID, after.Key));
  // A task that this step did not file is left untouched, but the result still names it so the
  // caller can say that it kept its own words.
  if (!filed) return filedTaskAmend{"task_keeps_words", task};

  EventData data{{"plan", rawOf(plan.ID)}, {"step", rawOf(after.Key)}};
  std::vector<std::string> changed, sets;
  std::vector<std::string> values;
  // These start as the task's current text and are replaced one by one below, so the later search
  // for refs and paths sees the full wording after the edit, including the parts that did not
  // change.
  std::string title = all[0].task, description = all[2].task, acceptance = all[3].task;
  for (const taskWord* w : candidates) {
    // The task may already say what the step now says, in which case there is nothing to write or
    // to record for this word.
    if (SameWords(w->stepAfter, w->task)) continue;
    changed.emplace_back(w->name);
    // The old text goes into the event under was_title, was_summary and so on, since the UPDATE
    // overwrites it in the row.
    data[fmt::format("was_{}", w->name)] = rawOf(w->task);
    sets.push_back(fmt::format("{} = ?", w->column));
    values.push_back(w->stepAfter);
    if (w->name == "summary") sets.emplace_back("summary_tier = 'declared'");
    if (w->name == "title") title = w->stepAfter;
    if (w->name == "description") description = w->stepAfter;
    if (w->name == "acceptance") acceptance = w->stepAfter;
  }
  if (changed.empty()) return filedTaskAmend{};
  sets.emplace_back("updated_at = ?");
  {
    const std::string fail = fmt::format("work: putting {}'s amended words on {}", after.ID(), task);
    // The statement's text depends on which words changed. For title and summary it reads SET
    // title = ?, summary = ?, summary_tier = 'declared', updated_at = ?, so the binds are 1 title,
    // 2 summary, 3 the time and 4 the task id.
    auto up = tx.PrepareUncached(fmt::format("UPDATE tasks SET {} WHERE id = ?", fmt::join(sets, ", ")));
    if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fail));
    int i = 0;
    // values must stay in the order of the placeholders in sets; a literal assignment such as
    // summary_tier takes no bind and so adds nothing here.
    for (const std::string& v : values) up->Bind(++i, v);
    up->Bind(++i, stamp(at));
    up->Bind(++i, task);
    auto done = up->Step();
    if (!done) return ::kesh::Fail(Wrap(std::move(done).error(), fail));
  }
  data["changed"] = rawOf(changed);

  const std::vector<Ref> refs = ExtractRefs(repository, title, description, acceptance);
  const std::vector<std::string> paths = ExtractPaths(title + "\n" + description + "\n" + acceptance);
  KESH_ASSIGN_OR_RETURN(touchedCounts counts, foldTouched(tx, task, paths, refs, "text", at));
  if (counts.paths + counts.refs > 0) {
    data["paths"] = rawOf(paths);
    data["refs"] = rawOf(refs);
  }
  data["instruction"] = rawOf(std::string(words));
  data["relayed_by"] = rawOf(std::string(session));
  data["by_agent"] = rawOf(std::string(agent));
  data["via"] = rawOf(std::string(via));
  // The actor needs a readable name even when the session is blank, while relayed_by above keeps
  // the session as it was given.
  const std::string actor = TrimSpace(session).empty() ? std::string("an unbound session") : std::string(session);
  KESH_TRY(appendEvent(tx, at, "amended", task, actor, data));

  KESH_ASSIGN_OR_RETURN(IssueTarget target, issueTargetTx(tx, task));
  if (target.Somewhere) {
    // The newest event is read after the amended event has been appended, so the idempotency key
    // is tied to this amendment. An event id of 41 ends the key in e41, and a later amendment with
    // a later event gets a different key.
    KESH_ASSIGN_OR_RETURN(int64_t newest, newestEventOf(tx, task));
    OutboxRow row;
    row.Task = task;
    row.Key = target.Link.Key;
    row.Op = "reword";
    row.IdempotencyKey = fmt::format("reword|{}|e{}", task, newest);
    KESH_ASSIGN_OR_RETURN(OutboxQueued q, enqueueOutboxTx(tx, row, at));
    (void)q;
  }
  return filedTaskAmend{"task_amended", task};
}

}  // namespace kesh::work
