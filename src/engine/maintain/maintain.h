#pragma once
// The maintain pass: rebuilds the wanted topics of the contract snapshot
// from a clone of the last build's fast inputs, one build unit at a time,
// follows the derived marks of the topics whose change key moved, and
// returns what moved, what was rebuilt and what it left for later. Every
// lane of a maintainer wake runs one pass (EngineMaintain::Pass).
//
// Plain records; the pass itself is the engine's maintainer part's
// (engine/maintain/engine_maintain.h), which takes and releases the engine's
// main mutex and runs on the maintainer's thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/marks/topic_set.h"
#include "registry/book.h"
#include "wire/snapshot.h"

namespace kesh::engine {

struct BuildInputs;
class Catalog;

// Topic names, ordered so that every walk over them is deterministic.
using TopicNameSet = std::set<std::string, std::less<>>;

// What a lane asks of one pass.
struct PassPlan {
  // The topics the lane wants rebuilt.
  TopicNameSet want;
  // The topics this lane may build; none means every topic. A wanted or
  // derived topic outside it is carried, not built.
  std::optional<TopicNameSet> allow;
  // The store reads gathered in this wake; null when none were gathered.
  std::shared_ptr<const BuildInputs> in;
  // The transcript index changed: the per-session memos are dropped.
  bool refreshIndex = false;
  // The seven-day window must be refreshed.
  bool refreshWeek = false;
  // Topics that go into the publication even when their key did not move.
  TopicNameSet send;
  // Topics of failure sites now backing off: a unit holding one is not
  // built.
  TopicNameSet blocked;
  // Called before each unit is built, with the unit's site name; it runs
  // under the engine's mu_ and must not take it.
  std::function<void(std::string_view site)> onUnit;
  // The topic marks taken from the journal tail for this wake (empty for
  // the interactive lane).
  TopicSet records;
  // Topics to rebuild whole whatever their marks say.
  TopicNameSet whole;
  // Asked before each unit (under the engine's mu_, so it must not take
  // it); true ends the pass there: a build only computes topics, so at
  // shutdown its clone is dropped rather than waited for.
  std::function<bool()> stopping;
};

// What the agents and sessions unit did.
struct RowsResult {
  bool ran = false;
  // The two topics were rebuilt record by record from the registry's book.
  bool byRecord = false;
  registry::BookChanges changes;
};

// What a pass returns.
struct PassResult {
  // Each topic whose change key moved, plus each send topic rebuilt.
  wire::Snapshot Snap;
  // Every topic rebuilt, moved or not; read_at as Snap's.
  wire::Snapshot All;
  // In the contract's topic order.
  std::vector<std::string> Rebuilt;
  std::vector<std::string> Moved;
  // Wanted or derived but not built by this pass.
  TopicNameSet carry;
  // The work topic was rebuilt from the held fast inputs.
  bool fastWork = false;
  // The engine had no fast inputs; nothing was built.
  bool cold = false;
  // Stopping said yes before a unit: nothing of the pass was kept.
  bool stopped = false;
  // Every topic of each wanted unit that held a blocked topic.
  TopicNameSet deferred;
  RowsResult rows;
};

// A build unit that failed: the pass's failure value. An empty site means
// the failure came from outside any unit (the pass's own steps).
struct WakePanic {
  std::string site;                 // "build " + the unit's topics joined with "+"
  std::vector<std::string> topics;  // the unit's topics
  std::string r;                    // the failure as caught
  std::string stack;                // where it was caught
};

using PassOutcome = std::expected<PassResult, WakePanic>;

// Whether the build inputs must be gathered for these topics: some topic
// that reads them is wanted or derives from a wanted one.
bool ReachesGather(const Catalog& catalog, const TopicNameSet& want);

// How the engine reaches the running maintainer. The maintainer registers
// itself with Doors::SetMaintainer while it runs and clears it before it
// stops; both calls may come from any thread and must not block.
class MaintainerDoor {
 public:
  virtual ~MaintainerDoor() = default;
  // One wake signal on the wake queue (a signal already queued is enough);
  // the readiness test then sees the waiting interactive marks.
  virtual void Wake() = 0;
  // The kick of new journal marks (also sets the ingestion instant).
  virtual void Kick() = 0;
};

}  // namespace kesh::engine
