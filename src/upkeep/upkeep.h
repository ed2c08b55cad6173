#pragma once
// The upkeep tally: the tokens of the model children this system runs for
// itself (goal summaries, judges, maps), summed per quarter-hour UTC slot
// and model in registry.db's upkeep table and mirrored in memory as a read
// view for the spend build. Reports arrive from the engine's own children,
// from `upkeep_spent` lines on the socket, and from child transcripts the
// housekeeping sweep removes from the transcript index (FoldSwept).
//
// Thread safety: safe for concurrent use. mu_ serialises loading, re-reads
// and adds; RefreshUpkeep never waits for it. The view is an immutable map behind
// a pointer swapped whole (under view_mu_, a leaf held only for the swap),
// so readers take it without mu_. seen_mu_ guards the tallied sessions and
// is never held together with mu_.
//
// Lifetime: borrows the registry, which must outlive the tally.

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "registry/store.h"
#include "runtimes/children.h"
#include "wire/records.h"

namespace kesh::txindex {
class Store;
}

namespace kesh::upkeep {

// The tally keeps at least this much, whatever the retention setting.
inline constexpr Duration kUpkeepKept = 8 * 24 * kHour;
// A session stays tallied this long after its latest report.
inline constexpr Duration kTalliedKept = 8 * 24 * kHour;

struct UpkeepKey {
  Time slot;  // on a quarter-hour boundary, UTC
  std::string model;
  friend auto operator<=>(const UpkeepKey&, const UpkeepKey&) = default;
  friend bool operator==(const UpkeepKey&, const UpkeepKey&) = default;
};
using UpkeepView = std::map<UpkeepKey, wire::Tokens>;
// One report's counts by model.
using SpentByModel = runtimes::Spend;

class UpkeepTally {
 public:
  // reg may be null; without a registry or a state folder every report and
  // sweep is ignored and nothing is read.
  UpkeepTally(registry::Registry* reg, bool has_state_dir, Duration retention);

  // One report: the session counts as tallied and each model's counts are
  // added in the slot of `at`. A report holding a negative count is dropped
  // whole (logged): the counts come from any process of the owner's user,
  // and a negative one would subtract from what the owner is shown.
  void NoteSpent(const std::string& session, const SpentByModel& spent, Time at);
  // Adds rows to the table and, when loaded, to the view. A failed write is
  // logged and leaves the view as it was.
  void AddUpkeep(const std::vector<registry::UpkeepRow>& rows, Time now);
  // Reads the view once (at start).
  void LoadUpkeep(Time now);
  // Re-reads when another process changed registry.db; returns at once when
  // a load or add is under way.
  void RefreshUpkeep(Time now);
  // The action that removes a swept transcript's entry from the index and
  // tallies its Claude Code samples that no report covered (sessions not
  // tallied, within the window). Empty when the index has no entry for it.
  // index is borrowed and must outlive the action.
  std::function<void()> FoldSwept(txindex::Store* index, const std::string& path, Time now);

  void NoteTallied(const std::string& session, Time at);
  std::set<std::string> TalliedSet() const;
  // The current view; null until first read.
  std::shared_ptr<const UpkeepView> View() const;
  // now less the longer of the retention and kUpkeepKept.
  Time KeepSince(Time now) const;

 private:
  // Caller holds mu_.
  std::shared_ptr<const UpkeepView> LoadUpkeepLocked(Time now);
  std::shared_ptr<const UpkeepView> ReadUpkeepLocked(Time now);
  void Publish(std::shared_ptr<const UpkeepView> v);

  registry::Registry* const reg_;
  const bool enabled_;
  const Duration retention_;

  std::mutex mu_;
  int64_t version_ = 0;  // registry.db's data version at the last read; mu_

  mutable std::mutex view_mu_;
  std::shared_ptr<const UpkeepView> view_;  // view_mu_

  mutable std::mutex seen_mu_;
  std::map<std::string, Time> tallied_;  // seen_mu_
};

}  // namespace kesh::upkeep
