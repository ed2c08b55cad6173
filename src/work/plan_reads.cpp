#include "work/plan_reads.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "store/db.h"
#include "work/additive.h"

namespace kesh::work {

Result<Plan> loadPlanRow(store::Db& q, std::string_view id) {
  const std::string what = fmt::format("work: reading plan {}", id);
  auto st = q.Prepare("SELECT id, title, state, COALESCE(repository, '') FROM plans WHERE id = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  if (!*row) return ::kesh::Fail(MakeRefusal(fmt::format("there is no plan {}.", id)));
  return Plan{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
}

Result<std::optional<PlanStep>> planStepOf(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading the plan steps of [{}]", task);
  // The plan number is the id from its third character on.
  auto st = q.Prepare(
      "SELECT s.plan_id, s.key, s.kind, s.title, COALESCE(s.task_id, '') FROM plan_steps AS s LEFT JOIN plans AS p "
      "ON p.id = s.plan_id WHERE s.task_id = ? AND s.removed_at IS NULL ORDER BY "
      "(COALESCE(p.state, '') <> 'in_motion'), CAST(substr(s.plan_id, 3) AS INTEGER), s.plan_id, s.key LIMIT 1");
  if (!st) {
    if (noSuchTable(st.error())) return std::optional<PlanStep>();
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  auto row = st->Step();
  if (!row) {
    if (noSuchTable(row.error())) return std::optional<PlanStep>();
    return ::kesh::Fail(Wrap(std::move(row).error(), what));
  }
  if (!*row) return std::optional<PlanStep>();
  return std::optional<PlanStep>(PlanStep{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), false});
}

Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key) {
  const std::string what = fmt::format("work: reading {}/{}", plan, key);
  auto st = q.Prepare(
      "SELECT plan_id, key, kind, title, COALESCE(task_id, ''), removed_at IS NOT NULL FROM plan_steps WHERE "
      "plan_id = ? AND key = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, plan);
  st->Bind(2, key);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  if (!*row || st->Int64(5) != 0)
    return ::kesh::Fail(MakeRefusal(fmt::format("{} has no step {}.", plan, Quote(key))));
  return PlanStep{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), false};
}

}  // namespace kesh::work
