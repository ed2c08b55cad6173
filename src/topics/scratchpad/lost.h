#pragma once
// Questions an assistant asked the owner before its session ended: each
// stands on the repository's board, under "Paused", for three days after
// the session ended, and says why once it left.
//
// Pure functions over one repository's inputs, safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "registry/scratchpad.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/page.h"

namespace kesh::topics::scratchpad {

// How long after its session ended a question stands.
inline constexpr Duration kScratchLostWindow = 3 * 24 * kHour;

// One "paused" entry for each lost question whose session ended within the
// window before the inputs' now, in the inputs' order, appended to out.
void lostQuestions(const scratchpadInputs& in, std::vector<scratchpadEntry>& out);
// The first trimmed line ending in "?", else the first non-empty one.
std::string scratchAskingLine(std::string_view question);
// Why a remembered "lost:" item left: its window passed, its session's
// record is gone, its session came back, or its question was closed.
std::string lostLeftWhy(const scratchpadInputs& in, const registry::ScratchpadItem& item);

}  // namespace kesh::topics::scratchpad
