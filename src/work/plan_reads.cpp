#include "work/plan_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "store/db.h"
#include "work/ids.h"
#include "base/strings.h"
#include "work/additive.h"
#include "work/repository.h"
#include "work/rows.h"
#include "work/stamp.h"

namespace kesh::work {


Status checkMovingPlanHere(std::string_view repository, std::string_view what, std::string_view verb,
                           const Plan& plan) {
  if (plan.State == "draft") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is a draft — {} only for a plan in motion.", plan.ID, what)));
  }
  if (plan.State == "stopped") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
  }
  const std::string standing(TrimSpace(repository));
  if (!standing.empty() && !SameRepository(standing, plan.Repository)) {
    const std::vector<std::string> known = {plan.Repository, standing};
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is a plan of {}; this session stands in {}. Nothing was {}.",
                                                plan.ID, ShortRepositoryName(plan.Repository, known),
                                                ShortRepositoryName(standing, known), verb)));
  }
  return Ok();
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

Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, stepViewOf(q, memo, id));
  if (view && view->Step.RemovedAt) return std::optional<StepView>();
  return view;
}

}  // namespace kesh::work
