#pragma once
// Drafts and the project manager's queue: which plan step a draft was made
// on, the items waiting on mirel (drafts made on a step of a plan in motion,
// and folded task steps of such plans), and the filing of a draft as a task.
// Plain functions on the caller's transaction or connection; the queue and
// the carry-on hint are read by the Asks methods (asks.h).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::work {

class Core;

// The fixed orderings of mirelQueue: oldest first, and the board's.
inline constexpr std::string_view kMirelOldestFirst = "created_at, length(id), id";
inline constexpr std::string_view kMirelByAssignment = "assignment, created_at, length(id), id";

// The step P-n/key of a plan in motion the filing was made on: the
// discovered_from task the session held as the filing agent, else the task
// it holds now as that agent, else the discovered_from task it held as any
// agent; empty when none is a step in motion. A failed lookup is logged
// through the store and gives empty (the owner's draft).
std::string draftedFromStep(const Core& s, store::Db& tx, const Draft& d);
// The step of a plan in motion filed as the task, as P-n/key; empty when
// none. Errors: planStepOf's and loadPlanRow's.
[[nodiscard]] Result<std::string> stepInMotionOf(store::Db& tx, std::string_view task);
// Files a draft inside the caller's transaction: "blocked" while a blocker
// is open, else "ready", with one "filed" event by actor (data plus state
// and drafted_by) and the issue create queued; a task that is no draft is
// given back untouched.
[[nodiscard]] Result<Task> fileDraftTx(const Core& s, store::Db& tx, std::string_view id, Time now,
                                       std::string_view actor, const std::map<std::string, json::Raw>& data);
// The idempotency key of the task's first "task_created" event; empty when
// none. Error: "work: reading %s's filing key: %w".
[[nodiscard]] Result<std::string> filingKeyOf(store::Db& tx, std::string_view task);

// The one text column of every row the query gives, in row order; query
// errors as they come.
template <class... A>
[[nodiscard]] Result<std::vector<std::string>> queryIDs(store::Db& q, std::string_view sql, const A&... args) {
  return store::AllOf<std::string>(
      q, {sql}, [](const store::Stmt& st) { return st.Text(0); }, args...);
}

}  // namespace kesh::work
