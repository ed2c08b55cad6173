/*
 * Looks up a step's view through the caller's database handle and memo, counting removed steps as
 * absent.
 */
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


Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, stepViewOf(q, memo, id));
  // A removed step gives an empty optional, not an error.
  if (view && view->Step.RemovedAt) return std::optional<StepView>();
  return view;
}

}  // namespace kesh::work
