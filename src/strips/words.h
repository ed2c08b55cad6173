#pragma once
// The two wordings of a missed strip by its kind: the short reason of the
// job's log and last-draw line, and the sentence shown under the milestone
// (empty for a kind it does not know); and the miss a Codex sign-in
// record gives. Pure functions.

#include <optional>
#include <string>
#include <utility>

#include "codexrec/record.h"
#include "strips/state.h"

namespace kesh::strips {

// (short reason, sentence).
std::pair<std::string, std::string> Words(const Miss& m);
inline std::string NoStrip(const Miss& m) { return Words(m).second; }

// The miss of a Codex that cannot draw (r null: never checked), its detail
// the record's own line; n 0 and at unset. None for a signed-in record.
std::optional<Miss> codexMiss(const codexrec::Record* r);

}  // namespace kesh::strips
