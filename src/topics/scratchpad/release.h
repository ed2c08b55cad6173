#pragma once
// Three small builders of a repository's board: the line for work merged
// since the newest release tag, the totals lines (answers the owner keeps
// repeating, worktrees left on disk), and the lines for items that left the
// board within the last day, each saying why; with the predicates over a
// stored answer the totals rest on.
//
// Pure functions over one repository's inputs, safe for concurrent use.

#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "registry/scratchpad.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/page.h"

namespace kesh::topics::scratchpad {

// The answers the totals count, back from the inputs' now.
inline constexpr Duration kScratchTotalsWindow = 72 * kHour;
// A linked worktree whose newest commit is older than this is old.
inline constexpr Duration kScratchOldWorktree = 96 * kHour;
// How long a line that left stays listed.
inline constexpr Duration kScratchLeftWindow = 24 * kHour;

// One line for an item that left the board.
struct scratchLeftLine {
  std::string section;  // the remembered kind without "quiet:"
  std::string line;
  Time at;  // when it left
  friend bool operator==(const scratchLeftLine&, const scratchLeftLine&) = default;
};

// Work merged since the release: one "not_proven" entry appended to out;
// with no release tag the page's NoRelease note instead; nothing when the
// release did not read or nothing came since the tag.
void release(const scratchpadInputs& in, scratchpadPage& page, std::vector<scratchpadEntry>& out);
// At most four lines: up to three answers said three times or more in the
// window, and the linked worktrees on disk.
std::vector<scratchpadTotal> totals(const scratchpadInputs& in);
// The remembered items not in present that left within the window (or, with
// no leaving time, leave now unless the page is held), newest first. faded
// holds the ids of the items that passed the board's window.
std::vector<scratchLeftLine> left(const scratchpadInputs& in, const std::set<std::string>& faded,
                                  const std::set<std::string>& present, bool hold);
// The sentence after "Left the list today: " for a remembered item.
std::string leftWhy(const scratchpadInputs& in, const std::set<std::string>& faded,
                    const registry::ScratchpadItem& item);

// Nothing typed, and every picked label an approving stock answer.
bool approvalOnly(const registry::OwnerAnswerRow& a);
// Nothing typed, and every picked label a stock answer or a gate action.
bool gateAnswerOnly(const registry::OwnerAnswerRow& a);
// The answer is about worktrees and says to remove them (an approval only
// when its question asks to).
bool worktreeRemoval(const registry::OwnerAnswerRow& a);

}  // namespace kesh::topics::scratchpad
