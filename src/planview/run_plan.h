#pragma once
// Which plan a run works under: the one its spawn brief, its step records or
// its announced page declared, joined with its progress into the runs
// topic's plan record; and, for a live run that declared nothing for too
// long, the record that says so.
//
// Pure over the outputs state given, except that a runPlanState keeps what
// it parsed: one state belongs to one run and is used under its owner's
// lock. pageCache is safe for concurrent use.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "observed/git.h"
#include "outputs/state/shelves.h"
#include "runplan/block.h"
#include "wire/run_records.h"

namespace kesh::planview {

// Runs quiet for longer than this without a plan are told so.
inline constexpr Duration kNoPlanAfter = std::chrono::seconds(600);

using pageRef = std::shared_ptr<const outputs::Announced>;
// Session id -> its root page.
using rootPagesMap = std::map<std::string, pageRef, std::less<>>;

struct planRun {
  std::string ID;
  std::string Parent;  // empty for a top-level session
  bool Live = false;
  Time StartedAt;
  pageRef Page;  // the run's root page, or null
};

struct declaredPlan {
  std::string text;
  Time at;
  std::optional<runplan::Plan> plan;
  std::optional<Error> err;
};

struct briefPlan {
  std::optional<runplan::Plan> plan;
  std::optional<Error> err;
};

// Kept per run across passes so that unchanged declarations are not parsed again.
struct runPlanState {
  std::vector<observed::CommitParts> parts;
  std::string thread;
  std::string pathKey;
  std::optional<wire::RunPlan> kept;
  std::optional<briefPlan> brief;
  std::optional<declaredPlan> declared;
  std::optional<declaredPlan> page;

  // The announcement's page plan, reused while its block and time stand;
  // none for a null announcement.
  std::optional<declaredPlan> pagePlan(const outputs::Announced* a);
  // Whether it holds nothing: a run's state kept so is not worth keeping.
  bool Empty() const {
    return parts.empty() && thread.empty() && pathKey.empty() && !kept && !brief && !declared && !page;
  }
};

// Per session, the latest strictly later "document" or "report" with a plan
// block that no helper announced.
rootPagesMap rootPages(const outputs::State* outs);

// The root pages of the last outputs state seen, rebuilt only when the state
// value changes.
class pageCache {
 public:
  // Null for a null state.
  std::shared_ptr<const rootPagesMap> rootPagesOf(const std::shared_ptr<const outputs::State>& outs);

 private:
  std::mutex mu_;
  std::shared_ptr<const outputs::State> of_;
  std::shared_ptr<const rootPagesMap> pages_;
};

struct runRecordKeys {
  std::vector<std::string> keys;
  const outputs::SpawnRecord* spawn = nullptr;  // into outs
};
runRecordKeys recordKeys(const outputs::State* outs, std::string_view id, std::string_view parent,
                         const runPlanState& st);

// The run's plan record, or none. obs may be null.
std::optional<wire::RunPlan> planFor(const outputs::State* outs, const planRun& run, runPlanState& st,
                                     const wire::Observed* obs, Time now, bool final, const TimeZone& zone);

// Whether the run declared a plan, by its root page (may be null) and the
// step record under its own id.
bool rootDeclared(const outputs::State* outs, std::string_view id, const outputs::Announced* page,
                  runPlanState& st);

}  // namespace kesh::planview
