#pragma once
// The plans this machine offers its teams on every team pass: those in
// motion and those done or stopped within the last day, each with its
// steps. A stopped plan whose view was not derived is read whole once and
// kept in a memo for the daemon's life, replaced when its update or stop
// time moves.
//
// Pure functions but for the memo, whose mutex is held only to look up or
// store an entry, never across the plan read.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "team/summary.h"
#include "wire/topics_work.h"
#include "work/core/plan_derive.h"

namespace kesh::topics::team {

// The stopped plans read whole, by plan id.
class teamPlanMemo {
 public:
  struct entry {
    std::string key;  // the update and stop times
    kesh::work::PlanView view;
  };
  bool Find(const std::string& id, const std::string& key, kesh::work::PlanView& out) const;
  void Store(const std::string& id, entry e);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, entry> entries_;  // mu_
};

// Reads one plan whole; empty when the work store offers no plan store.
using GetPlanFn = std::function<Result<kesh::work::PlanView>(const Context& ctx, std::string_view id)>;

// A stopped plan's full view: from the memo while its key holds, else read
// within 2 s (a failure is remembered nowhere, so the next pass asks again).
std::optional<kesh::work::PlanView> stoppedPlanView(teamPlanMemo& memo, const GetPlanFn& get,
                                                    const kesh::work::PlanView& v,
                                                    Duration bound = 2 * kSecond);

using Standings = std::map<std::string, wire::Standing, std::less<>>;
using StoppedViewFn = std::function<std::optional<kesh::work::PlanView>(const kesh::work::PlanView&)>;

// The plans to offer at now, in the views' order; standings may be null.
std::vector<::kesh::team::InputPlan> teamPlanInputs(const std::vector<kesh::work::PlanView>& views,
                                                    const Standings* standings, Time now,
                                                    const StoppedViewFn& stopped);

::kesh::team::InputPlan teamPlanInput(std::string_view word, std::optional<Time> ended,
                                      const kesh::work::PlanView& v);
// The latest change time of the plan and its live steps.
Time planChangedAt(const kesh::work::PlanView& v);

}  // namespace kesh::topics::team
