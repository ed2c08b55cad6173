#pragma once
// One plan in full for the app's detail view: its row, goal and done-when
// words, its board (lanes, columns, one row per step, the start gate), the
// milestones ahead and its history, newest first.
//
// Pure functions of their arguments; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"
#include "wire/plans/plan_details.h"
#include "work/core/plan_derive.h"

namespace kesh::planview {

// row: the published row of the plan, or none to build one from the view.
// Documents and strips are left for their own builders.
wire::PlanDetail planDetailOf(const work::PlanView& v, const wire::PlanRow* row, const TimeZone* zone);
wire::PlanStepRow planStepRow(const work::StepView& s, int64_t column);
// The step's creation time when the plan started before it; else none.
std::optional<Time> stepAddedWire(std::optional<Time> started, const work::StepView& s);
// Empty for a web address, which proves nothing about the repository.
std::string suppliedChecked(std::string_view ref);
// Newest first.
std::vector<wire::PlanEvent> planEvents(const std::vector<work::PlanEvent>& events);

}  // namespace kesh::planview
