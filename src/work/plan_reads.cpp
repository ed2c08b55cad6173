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

Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, stepViewOf(q, memo, id));
  if (view && view->Step.RemovedAt) return std::optional<StepView>();
  return view;
}

}  // namespace kesh::work
