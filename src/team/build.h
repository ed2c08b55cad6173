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
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "team/not_sent.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

// What one build has held back, per reason.
using notSentTable = std::map<NotSentReason, int64_t>;

// The plan rows a build makes of the inputs' plans.
struct planRows {
  std::vector<SummaryPlan> rows;       // at most 8, in send order
  int64_t cap = 0;                     // plans over the cap
  std::map<std::string, int64_t> left_out;  // per plan id: texts its copy left out
};

// Where the plan rows come from. Both are empty until the plan rows for the
// team are built: then a build sends no plan rows and sheds none.
struct planSeams {
  // Rows of the team's plans, counting their own reasons into the table.
  std::function<planRows(const Membership&, const std::vector<InputPlan>&, notSentTable&)>
      plans_of;
  // While the summary encodes over the size bound, drops its last plan rows.
  std::function<void(Summary&, SummaryPlansLeftOut&, notSentTable&,
                     const std::map<std::string, int64_t>&)>
      shed_plans;
};

// Row caps and the size bound of a summary's JSON.
inline constexpr size_t kMaxTaskPaths = 24;
inline constexpr size_t kMaxCompletedRows = 20;
inline constexpr size_t kMaxUntakenRows = 30;
inline constexpr size_t kMaxSummaryBytes = 61440;

// The team's summary; when the gate refuses it, its error (wrapping
// kErrShape, gate.h) and no summary. now is the pass's time; the result does
// not depend on it.
[[nodiscard]] Result<Summary> Build(const Membership& m, const Inputs& in, Time now,
                                    const planSeams& plans = {});

}  // namespace kesh::team
