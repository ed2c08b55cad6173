#pragma once
// The plans topic: one row per plan in the order the store lists them and,
// per scope with six plans or more, a fold for the plans nobody needs to
// look at, worded against today's date.
//
// Pure functions of borrowed inputs, run inside the build under the
// engine's main lock; every pointer given must outlive the call.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "planview/coordinator.h"
#include "planview/plan_row.h"
#include "planview/strips.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"

namespace kesh::planview {

// One scope plans may land in, in scope order. Until the scopes view gives
// them, callers pass none.
struct planScope {
  std::string key;
  std::function<bool(std::string_view repository)> lands;
};

// Attaches what a step's hand-off works from to a row's waiting entries;
// empty: nothing to attach.
using AttachInputs = std::function<void(wire::PlanRow& row, const work::PlanView& view)>;

struct plansInputs {
  bool read = false;  // a plan read exists
  const std::vector<work::PlanView>* views = nullptr;
  std::string note;  // the read's note
  const wire::Work* work = nullptr;
  std::map<std::string, work::WorkingRun> working;  // task id -> run
  work::LaneLive laneLive;
  Time window{};                   // the look mark; zero for none
  const TimeZone* loc = nullptr;   // none: UTC
  Time today{};                    // the start of the local day
  std::vector<planScope> places;
  std::map<std::string, std::vector<wire::PlanWorking>, std::less<>> mirel;
  std::map<std::string, bool, std::less<>> mirelWaits;
  const CoordinatorLines* coordinator = nullptr;
  AttachInputs attachInputs;
  // The strip facts each row's hash takes in; none: the plain hashes.
  std::optional<stripsFacts> strips;
};

// The plans and whether a fold's words hang on today's date.
std::pair<wire::Plans, bool> plansBuild(const plansInputs& in);
// plansBuild and the next flip: nextDay(now) when held, else zero.
std::pair<wire::Plans, Time> plansClock(const plansInputs& in, Time now, const std::function<Time(Time)>& nextDay);

// The latest of the plan's and its live steps' (and their tasks') times.
Time planChangedAt(const work::PlanView& v);

std::pair<std::vector<wire::PlanScopeFold>, bool> planFolds(const plansInputs& in,
                                                            const std::vector<wire::PlanRow>& rows);
// Scope index to the indices of the rows landing there, in row order.
std::vector<std::vector<size_t>> placeMembers(const std::vector<planScope>& places,
                                              const std::function<std::string(size_t)>& repositoryOf, size_t n);
// The indices that do not ride under a listed replacement.
std::vector<size_t> foldable(const std::vector<size_t>& indices, const std::vector<wire::PlanRow>& rows);

struct planFoldResult {
  std::vector<std::string> shown;
  std::optional<wire::PlanFold> fold;
  bool held = false;
};
planFoldResult planFold(const std::vector<size_t>& indices, const std::vector<wire::PlanRow>& rows,
                        const std::vector<Time>& changes,
                        const std::map<std::string, bool, std::less<>>& mirelWaits, const TimeZone& zone,
                        Time today);
std::pair<std::string, bool> plansMoreDetail(const std::vector<size_t>& folded, const std::vector<wire::PlanRow>& rows,
                                             const std::vector<Time>& changes, const TimeZone& zone, Time today);

}  // namespace kesh::planview
