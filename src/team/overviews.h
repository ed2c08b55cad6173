#pragma once
// The overview writer: per team, one short paragraph a summary carries about
// this machine's board. Once a board's open tasks or completed work have
// gone five minutes without a written overview, a local runtime is asked to
// write one (at most 24 calls per local day for the whole machine, one in
// flight per team, each bounded to 60 s); whenever no written overview can
// stand, one composed without a model is attached instead. The day's call
// count survives restarts in team-overview.json (mode 0600, best effort).
//
// Threads: one mutex guards every field; it is a leaf (nothing else is
// locked while it is held) and is never held while a runtime runs. Attach
// runs on the team pass; a call runs on a thread of its own, counted by
// the children counter, and the destructor waits for the calls still
// running. CallOwed, SetRunner and Status may come from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "health/inputs.h"
#include "team/overview_facts.h"
#include "team/summary.h"
#include "base/sync/mutex.h"

namespace kesh::team {

inline constexpr std::string_view kOverviewDayFile = "team-overview.json";
// An overview is owed this long before a call is made.
inline constexpr Duration kOverviewWait = std::chrono::minutes(5);
// The bound of one call.
inline constexpr Duration kOverviewCallBound = std::chrono::seconds(60);
// A written overview that failed to refresh this long gives way.
inline constexpr Duration kOverviewFailingLimit = std::chrono::hours(1);

// Gives the runtime's answer to the prompt, or an error.
using OverviewRunner = std::function<Result<std::string>(const Context&, std::string_view prompt)>;

class Overviews {
 public:
  // state_dir: where team-overview.json lives; empty keeps the count in
  // memory only. clock: dates a call's outcome and bounds it; it must
  // outlive the writer.
  explicit Overviews(std::string state_dir, const Clock* clock = &SystemClock());
  ~Overviews();
  Overviews(const Overviews&) = delete;
  Overviews& operator=(const Overviews&) = delete;

  // Sets the summary's overview (or counts why it is held back) and its
  // local overview_calls and overview_why; may start a call, bounded by ctx
  // as well.
  void Attach(const Context& ctx, std::string_view team, Summary& s, Time now);
  // Some team's overview has been owed kOverviewWait or more.
  bool CallOwed(Time now) const;
  // Replaces the runner (none: no runtime) and its runtime's name; a call
  // made with the old one finishes normally.
  void SetRunner(OverviewRunner run, std::string runtime);
  // Runtime, calls used today, the ceiling and the first why there is.
  health::OverviewStatus Status(Time now) const;

  // Calls started and not yet ended (tests wait on it).
  int64_t Children() const;
  // Waits up to d for every running call to end; true when none runs.
  bool WaitChildren(Duration d) const;

 private:
  struct teamState {
    std::optional<SummaryOverview> cur;
    std::string cur_hash;
    Time pending_since;
    Time failing_since;
    std::string why;
  };
  void callOne(Context ctx, std::string team, std::string hash, int64_t summaries,
               OverviewRunner run, overviewFacts facts, std::string prompt);
  void failLocked(teamState& st, const std::string& hash, Time now, std::string why,
                  const overviewFacts& facts) KESH_REQUIRES(mu_);
  std::string whyComposedLocked() const KESH_REQUIRES(mu_);
  void rollDayLocked(Time now) const KESH_REQUIRES(mu_);  // the day's fields are mutable for Status
  void saveDayLocked() const KESH_REQUIRES(mu_);

  const std::string state_dir_;
  const Clock* clock_;
  mutable kesh::Mutex mu_;
  std::map<std::string, teamState, std::less<>> teams_ KESH_GUARDED_BY(mu_);
  OverviewRunner run_ KESH_GUARDED_BY(mu_);
  mutable std::string day_ KESH_GUARDED_BY(mu_);
  mutable int64_t calls_ KESH_GUARDED_BY(mu_) = 0;
  mutable bool loaded_ KESH_GUARDED_BY(mu_) = false;
  std::string runtime_ KESH_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> inflight_ KESH_GUARDED_BY(mu_);
  int64_t children_ KESH_GUARDED_BY(mu_) = 0;
  WaitGroup wait_;
};

// The facts of a summary: agents by name, root tasks and completed items by
// id (each with its summary line, else its title), counts, summary lines.
overviewFacts overviewFactsOf(const Summary& s);
// SHA-256 (64 hex digits) over the tasks' and completed items' ids, states
// and texts; agents and counts are not part of it.
std::string hash(const overviewFacts& facts);
// The prompt a runtime is asked; only the person's login and name are used.
std::string OverviewPrompt(const SummaryPerson& person, const overviewFacts& facts);
// "%d of %d calls used today".
std::string callsUsedToday(int64_t calls);

}  // namespace kesh::team
