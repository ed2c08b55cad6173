#pragma once
// A plan on its board: the column of every step, the lane and word a step
// is named by, the milestones ahead with what each still needs, and the
// plan's step ends in time order. Pure functions of one plan view; safe
// from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/plans/plan_details.h"
#include "work/core/plan_derive.h"

namespace kesh::planview {

using ColumnMap = std::map<std::string, int64_t, std::less<>>;

struct planMilestones {
  std::vector<wire::PlanMilestoneAhead> ahead;  // the next milestone first
  std::string reached;  // the title of the milestone reached last
  std::string next;     // the first ahead's title, as stored
  std::string needs;    // the first ahead's line when it names what it needs
};

struct planEnd {
  std::string key;  // step key + "|" + how, or "@stopped"
  work::StepView step;
  std::string how;  // "done", "failed", "folded" or "stopped"
  Time at{};
  int64_t pos = 0;  // index in the view's steps; the step count for the stop
};

// Live steps only; a key absent from the map reads as column 0.
ColumnMap planColumns(const work::PlanView& view);
planMilestones planMilestonesOf(const work::PlanView& view, const ColumnMap& columns);
// A task or launch step's trimmed lane ("nobody yet" when blank); "you" for
// every other kind.
std::string planStepLane(const work::StepView& step);
std::string planStepWord(const work::StepView& step);
// The first letter lowered, unless the text starts an acronym, a code or a
// hyphenated word ("API keys", "A1 check", "X-ray").
std::string lowerFirst(std::string_view text);
// "beta-auth-login" and "auth-login" give "auth".
std::string planThread(std::string_view key);
// "needs a, then b, then c, then d, and 2 more".
std::string needsLine(const std::vector<std::string>& words);
// Sorted by time, then by position; the stop at the step count.
std::vector<planEnd> planEnds(const work::PlanView& view);

}  // namespace kesh::planview
