#pragma once
// The plan store's small reads that filing intake needs: a plan's row, the
// plan step a task was filed for, and a live step by plan and key; and the
// one write it shares, answering open questions with the owner's words.
// Through the caller's transaction or connection; no state is kept.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/records.h"
#include "work/views.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// One plans row, as far as filing intake reads it.
struct Plan {
  std::string ID;
  std::string Title;
  std::string State;  // "draft", "in_motion" or "stopped"
  std::string Repository;
};

// One plan_steps row, as far as filing intake reads it.
struct PlanStep {
  std::string Plan;
  std::string Key;
  std::string Kind;
  std::string Title;
  std::string TaskID;  // empty until the step filed a task
  bool Removed = false;
};

// The plan; the Refusal "there is no plan %s." when none has that id.
// Error: "work: reading plan %s: %w".
[[nodiscard]] Result<Plan> loadPlanRow(store::Db& q, std::string_view id);
// Nothing when the plan may change from a session standing in the
// repository; else a Refusal naming no task: a draft, a stopped plan, or a
// plan of another repository (when one is given).
[[nodiscard]] Status checkMovingPlanHere(std::string_view repository, std::string_view what, std::string_view verb,
                                         const Plan& plan);
// The first live step filed as the task: a plan in motion first, then the
// lowest plan number, plan id and key; none on a file without the table.
// Error: "work: reading the plan steps of [%s]: %w".
[[nodiscard]] Result<std::optional<PlanStep>> planStepOf(store::Db& q, std::string_view task);
// The step when it exists and is not removed; else the Refusal "%s has no
// step %q.". Error: "work: reading %s: %w" (the step id).
[[nodiscard]] Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key);

// Answers, in one update, every unanswered human_requests row meeting the
// condition (a fixed SQL clause over the row's own columns whose "?" take
// args, never outside text) with the words at the time, the via and who
// answered; relayed_by_session is the session only for the via "relay", and
// answer_options is empty. The answered rows, by id. Errors: the statement's
// and scanRequest's.
[[nodiscard]] Result<std::vector<HumanRequest>> answerOpenReturning(store::Db& tx, Time at, std::string_view condition,
                                                                    const std::vector<std::string>& args,
                                                                    std::string_view words, std::string_view session,
                                                                    std::string_view via, std::string_view by);
// ---- step views and what a step waits on ----
// The least form of the plan store's derivation, until the plan store
// lands: a step exists when its row is there and not removed, and it has
// ended when the task it filed has ended.


// The step rows and edges of every plan read through it, each plan read
// once. One memo serves one caller's run; not for concurrent use.
struct PlanMemo {
  struct planRows {
    std::map<std::string, PlanStep, std::less<>> steps;        // by key, live and removed
    std::map<std::string, std::vector<std::string>, std::less<>> after;  // key -> predecessor keys
  };
  std::map<std::string, planRows, std::less<>> plans;
};
inline PlanMemo memoOf() { return {}; }

// The step's view and whether the step exists (a removed step does not).
// Errors: "work: reading %s: %w" (the plan id; the task's state too).
[[nodiscard]] Result<std::pair<StepView, bool>> stepViewOf(store::Db& q, PlanMemo& memo, std::string_view step);

// What the start reaches: unended tasks with their waits followed, and
// live unended steps with their predecessors and the task each filed.
struct Reached {
  std::set<std::string> Steps;
  std::set<std::string> Tasks;
};
// Errors: "work: reading %s's blockers: %w", "work: reading %s: %w".
[[nodiscard]] Result<Reached> waitsOn(const Context& ctx, store::Db& q, PlanMemo& memo,
                                      const std::vector<std::string>& steps, const std::vector<std::string>& tasks);

}  // namespace kesh::work
