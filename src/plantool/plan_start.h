#pragma once
// The plan tool's `start`: an approved plan set in motion, each task step
// filed as an ordinary task through the work tool's filing road (so the
// related-work check may pause a step that looks like open work), and the
// one reply saying what was filed, what was filed before, what was paused,
// where the filing stopped and what to do next. One call on the tool
// server's thread; holds no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "plantool/plan_tool.h"
#include "work/plans/plans.h"
#include "worktool/caller.h"

namespace kesh::plantool {

// How long one task step may take to file.
inline constexpr Duration planToolStepBudget = 30 * kSecond;

// The whole start's budget: (task steps not removed + 1) × the step budget.
Duration planToolStartBudget(const work::PlanView& view);

// Starts the plan read before (`plan`) under the start context.
planToolReply planToolStart(const Context& ctx, const config::Config& cfg, work::Store& store,
                            work::PlanStore& view, const worktool::WorkCaller& caller, const work::PlanView& plan);
// Files one draft through the work tool's filing road, each under its own
// step budget: the task; a paused filing as an error carrying the pause; a
// store error; or a refusal carrying the reply. Borrows store and caller.
work::PlanFiler planToolFiler(const config::Config& cfg, work::Store& store, const worktool::WorkCaller& caller);
// The reply of a start that reached its filing loop.
std::string planToolStartedText(std::string_view plan, int64_t total, const work::Started& started,
                                const std::optional<Error>& err);
// "P-1/a → T-1, P-1/b" for the ids, with each step's task where it has one.
std::string planToolStepsWithTasks(const work::PlanView& view, const std::vector<std::string>& ids);

}  // namespace kesh::plantool
