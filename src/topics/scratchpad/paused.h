#pragma once
// Own filings and paused work, two steps of a page build: a pull-request
// item that names the task its author filed for it (*T-41: retry the
// upload*, *retry the upload (filed as T-41)*, *… → T-41*) is kept by that
// task (scratchBuild::ownFilingTask, keepOwnFiling), and ready tasks nobody
// picked up again after a handoff become "paused" lines
// (scratchBuild::paused). Both are defined in paused.cpp, with the one pure
// helper declared here.
//
// Pure functions, safe for concurrent use. The patterns are the engine's,
// compiled once.

#include <string>
#include <string_view>

#include "base/duration.h"

namespace kesh::topics::scratchpad {

// How long a handed-off task's blockers must have been done, and how old
// an expired attempt's checkpoint must be, before the task counts as
// paused.
inline constexpr Duration kScratchPausedBlockerAge = 24 * kHour;
inline constexpr Duration kScratchPausedCheckpointAge = 3 * 24 * kHour;

// The last clause of the text before a task reference: what follows the
// last clause break (a dash, "; : , (" or ". "), or the whole text when
// there is none.
std::string_view scratchFilingClause(std::string_view before);

}  // namespace kesh::topics::scratchpad
