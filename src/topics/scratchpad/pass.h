#pragma once
// The timed pass that rebuilds every repository's Scratchpad page and hands
// a changed topic on: it reads and builds each repository on a thread of its
// own, under its own budget and with no engine lock held; only the final
// step, which merges the marks and seen times that came meanwhile and
// publishes, runs under the engine's main lock and the state's mu. A tick
// whose inputs did not move within the confirmation window is skipped.
//
// Lock order: passMu, then the engine's main lock, then the state's mu,
// then the journal tail's. mu is taken alone by the skip test, the
// confirmation and a pass's reading of the mark log and writing of the gate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "engine/enrich.h"
#include "topics/scratchpad/unread.h"
#include "engine/marks/topic_set.h"
#include "passes/pass.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/page.h"
#include "topics/scratchpad/reuse.h"
#include "topics/scratchpad/tick.h"
#include "topics/scratchpad/topic.h"
#include "wire/snapshot.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::scratchpad {

inline constexpr std::string_view scratchpadTopicName = "scratchpad";

// What one pass read and built, in repository order.
struct scratchpadPassResult {
  std::string person;
  uint64_t markSeq = 0;
  std::vector<scratchpadInputs> inputs;
  std::vector<scratchpadPage> pages;
  std::vector<scratchpadRepoPass> passes;
  engine::EnrichStamp stamp;
  engine::StoreSeqs moved;  // newest rows for the topic that came while it read
  // Each page projected and keyed before the lock is taken, in page order;
  // empty when the final step must make them all.
  std::vector<scratchpadKeyed> projected;
};

// Plans the topic's wait: it is marked kEnrichWait after the stamp's pass
// finished (or was computed); nothing for a zero stamp.
void scratchpadPlanWait(engine::Engine& e, const engine::EnrichStamp& st);

// Projects and keys every page of res, with no lock held, so the final
// step only does so again for the pages it builds again.
void scratchpadProjectPages(scratchpadPassResult& res);

// What the final step left.
struct scratchpadFinal {
  std::shared_ptr<const wire::Scratchpad> topic;
  bool published = false;
};

// The tick: none when it was skipped or published nothing, else a
// snapshot holding only the scratchpad topic.
std::optional<wire::Snapshot> ScratchpadPass(engine::Engine& e, Time now);
// Ahead of a full build: one pass unless a topic is already held.
void ScratchpadFirstPass(engine::Engine& e, Time now);
// The tick as the daemon's loop runs it.
passes::Pass scratchpadTickPass(engine::Engine& e);

// Every held repository map with an id, sorted by id; under the main lock.
std::vector<scratchpadRepo> scratchpadRepos(engine::Engine& e);

// The age below which an unmoved tick is skipped: 60 s less half the tick
// (20 s when unset), never below zero.
Duration scratchpadConfirmWindow(Duration reposInterval);
bool scratchpadUnmoved(engine::Engine& e, Time now);
// Moves the stamp's finish time on to now and plans the topic's clock
// from it.
void scratchpadConfirmedAt(engine::Engine& e, Time now);

std::optional<wire::Snapshot> scratchpadPassOnce(engine::Engine& e, Time now);
scratchpadPassResult scratchpadPass(engine::Engine& e, Time now);
// Caller holds the engine's main lock; takes mu for the whole step.
scratchpadFinal scratchpadFinalLocked(engine::Engine& e, scratchpadPassResult res);
// Its merge and publication, without the journal and the clock (caller
// holds mu): the seen times and logged marks applied, pages they changed
// built again, each repository recorded, the topic published when its
// minute key moved.
scratchpadFinal scratchpadMergeLocked(scratchpadMemory& m, scratchpadPassResult res);

// Caller holds mu. recordLocked keeps one repository's inputs and what its
// page offers; withSeenLocked and withMarksLocked apply the seen time and
// the logged marks that came after the inputs were read, true when they
// changed them (the mark list is copied, never changed in place).
void recordLocked(scratchpadMemory& m, const std::string& repo, scratchpadInputs in, const scratchpadPage& page);
bool withSeenLocked(const scratchpadMemory& m, const std::string& repo, scratchpadInputs& in);
bool withMarksLocked(const scratchpadMemory& m, const std::string& repo, scratchpadInputs& in);

void logScratchpadPass(ScratchpadState& st, const std::vector<scratchpadRepoPass>& passes, Duration took,
                       const engine::EnrichStamp& stamp);

// When the topic's clock fell due with moved inputs: every held repository
// without a reason gets one and the held topic goes out again marked stale.
// Caller holds the engine's main lock; true when it published.
bool scratchpadOverdueLocked(engine::Engine& e, Time now);

}  // namespace kesh::topics::scratchpad
