#pragma once
// The plan tool's `start` and `amend`. start sets an approved plan in
// motion, files each task step as an ordinary task through the work tool's
// filing road (so the related-work check may pause a step that looks like
// open work), and gives the one reply saying what was filed, what was filed
// before, what was paused, where the filing stopped and what to do next.
// amend turns one change, on the owner's words or the project manager's
// own sorting reason, into one store amendment and says what changed, what
// became ready, who was told and how the step's lane looks now. One call on
// the tool server's thread; holds no state.

#include <cstdint>
#include <functional>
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

// Carries one change of the plan; `tell` (may be empty) tells the sessions
// the amendment concerns and returns what it told. (reply, isError).
planToolReply planToolAmend(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                            const planToolArgs& args, const std::function<std::string(const work::PlanView&)>& tell);
// What became of the words of the amended step's task; empty when no task
// of this amendment is named.
std::string amendTaskNote(const work::PlanView& view);
// A line feed and the lane's words when the task step's lane is crowded
// after the amendment; else empty.
std::string planToolAmendFrontText(const work::PlanView& view, std::string_view key);

}  // namespace kesh::plantool
