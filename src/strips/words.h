#pragma once
// The two wordings of a missed strip by its kind: the short reason of the
// job's log and last-draw line, and the sentence shown under the milestone
// (empty for a kind it does not know). Pure functions.

#include <string>
#include <utility>

#include "strips/state.h"

namespace kesh::strips {

// (short reason, sentence).
std::pair<std::string, std::string> Words(const Miss& m);
inline std::string NoStrip(const Miss& m) { return Words(m).second; }

}  // namespace kesh::strips
