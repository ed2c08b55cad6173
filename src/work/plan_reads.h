#pragma once
// The plan store's small reads that filing intake needs: a plan's row, the
// plan step a task was filed for, and a live step by plan and key. Reads
// through the caller's transaction or connection; no state is kept.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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
// The first live step filed as the task: a plan in motion first, then the
// lowest plan number, plan id and key; none on a file without the table.
// Error: "work: reading the plan steps of [%s]: %w".
[[nodiscard]] Result<std::optional<PlanStep>> planStepOf(store::Db& q, std::string_view task);
// The step when it exists and is not removed; else the Refusal "%s has no
// step %q.". Error: "work: reading %s: %w" (the step id).
[[nodiscard]] Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key);

}  // namespace kesh::work
