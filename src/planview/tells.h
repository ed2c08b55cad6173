#pragma once
// The words of what the project manager is told: the step ends of its
// plans since it last heard, and the filings that wait for it to sort.
// Pure functions; safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "planview/board.h"
#include "work/core/plan_derive.h"
#include "work/core/records.h"

namespace kesh::planview {

// A plan with ends still to tell.
struct planOwed {
  work::PlanView view;
  std::string hash;                   // the row hash the plans topic published
  std::vector<planEnd> ends;          // the ends to tell, in time order
  std::vector<std::string> sessions;  // who it is told to, sorted
};

// Task id -> why it failed, or empty.
using TaskFailureWordsFn = std::function<std::string(std::string_view task)>;

// One end: "step build (Build) completed at 14:05 UTC", "the plan was
// stopped at 14:05 UTC by ses_m: «no budget»", ... failure may be unset.
std::string planEndWords(const work::PlanView& view, const planEnd& end, const TaskFailureWordsFn& failure);

// One paragraph per plan, in order, then the closing line.
std::string planEndsAsk(const std::vector<planOwed>& plans, const TaskFailureWordsFn& failure);

// "steps build, review (failed), the stop"; "step build"; "the stop".
std::string planEndKeys(const std::vector<planEnd>& ends);

// The message for one session's items (at least one), in order.
std::string mirelQueueAsk(const std::vector<work::MirelItem>& items);

}  // namespace kesh::planview
