#pragma once
// A teammate's plan opened in full: the row found on a board this machine
// holds, its copy taken from a small in-memory cache or fetched from the
// team service and checked again here, and the read-only detail built in
// the shape of this machine's own plan detail, with the lines that say
// where the plan lives and what does not travel. Every outcome is one
// answer: "ok" with the detail, or another status with one sentence.
//
// The cache lives in memory with its runner and is never written; each of
// its operations takes its own lock. The wording functions are pure.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "team/pulled/gone.h"
#include "team/pulled/plan_reader.h"
#include "team/summary.h"
#include "wire/plans/plan_details.h"
#include "base/sync/mutex.h"

namespace kesh::team {

// A row found behind on the service is not asked about again this long.
inline constexpr Duration kStaleAskWindow = std::chrono::seconds(30);

// What opening a row gives; the server turns it into its result record.
struct PlanDetailAnswer {
  std::string status;   // "ok", "invalid_request", "not_on_a_team", "not_found", ...
  std::string message;  // empty on "ok"
  std::optional<wire::TeamPlanDetail> detail;  // "ok" only
  std::optional<wire::TeamPlanBand> band;      // "service_old" only
};

// The last checked copy of each row's plan, and when the service's copy of
// a row was last found behind it. Safe for concurrent use.
class planCopyCache {
 public:
  std::optional<PlanCopy> get(const std::string& row) const;
  void put(const std::string& row, PlanCopy copy);
  void markStale(const std::string& row, std::string hash, Time now);
  // A mark for this row and hash set less than kStaleAskWindow ago.
  bool wasStale(const std::string& row, std::string_view hash, Time now) const;
  // Drops every copy and mark whose row is not kept.
  void prune(const std::set<std::string>& keep);

 private:
  struct staleAsk {
    std::string hash;
    Time at;
  };
  mutable kesh::Mutex mu_;
  std::map<std::string, PlanCopy> by_id_ KESH_GUARDED_BY(mu_);
  std::map<std::string, staleAsk> stale_ KESH_GUARDED_BY(mu_);
};

// The lead sentence: "One step is in hand." and "Two things wait on you:
// a gate and a task." as they apply; empty when neither does.
std::string PlanPageLead(const std::optional<wire::PlanCounts>& counts, std::string_view who,
                         const std::vector<std::string>& kinds);
// "from <mac> · <repo> · read only · as of <short age> ago".
std::string PlanBandLine(std::string_view mac, std::string_view repo, Duration age);
// The fields a step's copy left out, in byte order, each with its reason.
std::string LeftOutLine(const std::map<std::string, std::string>& left_out, std::string_view owner);

// The detail of a sourced plan and its copy; tasks: the task map of the
// plan's machine by task id.
wire::TeamPlanDetail planDetailOf(const planReader& reader, const sourcedPlan& src, const PlanCopy& copy,
                                  const std::map<std::string, wire::PlanTaskRef>& tasks);
// Whom the lead names and the kinds of the waits on them.
std::pair<std::string, std::vector<std::string>> leadWho(const planReader& reader,
                                                         const sourcedPlan& src);
// The "service_old" answer with its band.
PlanDetailAnswer serviceOld(const planReader& reader, const sourcedPlan& src);

}  // namespace kesh::team
