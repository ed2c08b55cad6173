#pragma once
// The summary build: a team pass's inputs and one team's membership become
// that team's guarded summary, with the rows of the team's repositories in
// the team's spelling, the rows and fields the guard holds back counted per
// reason, the caps, the orders, the shared sentence room and the size sheds.
// Equal membership and inputs give byte-identical summaries.
//
// Pure: keeps no state between calls, never changes the inputs; safe for
// concurrent use (the guard's memo has its own lock).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "team/not_sent.h"
#include "team/plans.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

// The team's summary; when the gate refuses it, its error (wrapping
// kErrShape, gate.h) and no summary. now is the pass's time; the result does
// not depend on it.
[[nodiscard]] Result<Summary> Build(const Membership& m, const Inputs& in, Time now);

}  // namespace kesh::team
