#pragma once
// The predicates over a stored answer of the owner that the board's totals
// rest on, and the bounds of the release line, the totals and the lines
// that left. The finders themselves (scratchBuild::release, totals, left
// and leftWhy) are defined in release.cpp.
//
// Pure functions, safe for concurrent use.

#include "base/time.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::topics::scratchpad {

// A linked worktree whose newest commit is older than this is old.
inline constexpr Duration kScratchOldWorktree = 96 * kHour;
// How long a line that left stays listed.
inline constexpr Duration kScratchLeftWindow = 24 * kHour;

// Nothing typed, and every picked label an approving stock answer.
bool approvalOnly(const registry::OwnerAnswerRow& a);
// Nothing typed, and every picked label a stock answer or a gate action.
bool gateAnswerOnly(const registry::OwnerAnswerRow& a);
// The answer is about worktrees and says to remove them (an approval only
// when its question asks to).
bool worktreeRemoval(const registry::OwnerAnswerRow& a);

}  // namespace kesh::topics::scratchpad
