#include "work/plan_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "store/db.h"
#include "work/additive.h"
#include "work/rows.h"
#include "work/stamp.h"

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

Result<std::vector<HumanRequest>> answerOpenReturning(store::Db& tx, Time at, std::string_view condition,
                                                     const std::vector<std::string>& args, std::string_view words,
                                                     std::string_view session, std::string_view via,
                                                     std::string_view by) {
  const std::string sql = fmt::format(
      "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = ?, "
      "answer_options = '', answered_by = ? WHERE answer IS NULL AND ({}) RETURNING {}",
      condition, kRequestColumns);
  KESH_ASSIGN_OR_RETURN(store::Stmt st, tx.Prepare(sql));
  st.BindAll(words, stamp(at), via, via == "relay" ? session : std::string_view(), by);
  int i = 5;
  for (const std::string& a : args) st.Bind(++i, a);
  std::vector<HumanRequest> out;
  for (;;) {
    KESH_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    KESH_ASSIGN_OR_RETURN(HumanRequest q, scanRequest(st));
    out.push_back(std::move(q));
  }
  // RETURNING gives the rows in no promised order.
  std::sort(out.begin(), out.end(), [](const HumanRequest& a, const HumanRequest& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace kesh::work
