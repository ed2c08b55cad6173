#pragma once
// The budgeted pull-request poll of the outputs pass (poll.cpp): the states
// of watched pull requests, one discovery page at a time for the
// repositories live sessions work in, and the one branch ask of a
// background create (pending_ask.cpp), all within one budget of forge
// calls and one time bound per pass, backing off a failing forge.
//
// Runs on the outputs pass thread (single-flight) under the machine's poll
// lock; the kept handoff heads may be read from any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/shared_slot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "forge/own_prs.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "topics/outputs/handoffs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

using PollClock = std::function<Time()>;

// The poll's state in the engine, kept in memory only.
struct PollState {
  // URL -> the time of its last real ask; the pass's alone.
  std::map<std::string, Time, std::less<>> triedAt;
  // The last handoff heads read; null before the first read.
  SharedSlot<const kesh::outputs::HandoffHeads> lastHandoffHeads;
};
PollState& PollStateOf(engine::Engine& e);
// The kept heads; null when none were read yet.
std::shared_ptr<const kesh::outputs::HandoffHeads> lastHandoffHeads(engine::Engine& e);

// The poll's one store write; says why and answers false when it failed.
bool updatePRPoll(engine::Engine& e, const std::function<void(kesh::outputs::State&)>& fn);

// One create's branch ask: whether a forge call was used, and the forge's
// error or a save failure.
std::pair<bool, Status> askPendingPR(engine::Engine& e, const Context& ctx, const kesh::outputs::PendingPRCreate& p,
                                     Time at);

// One pass; the handoff read made during it (done false when none).
HandoffRead pollPRs(engine::Engine& e, Time now, const PollClock& clock);

// The queues.
std::vector<kesh::outputs::PendingPRCreate> pendingPRCandidates(const kesh::outputs::State& st, Time now,
                                                                Duration horizon);
std::vector<std::string> eligiblePRs(const std::vector<std::string>& list, const std::set<std::string>& seen,
                                     const kesh::outputs::State& st, Time now);
std::vector<std::string>& longestWaitingFirst(std::vector<std::string>& urls, const kesh::outputs::State& st,
                                              const std::map<std::string, Time, std::less<>>& triedAt,
                                              const std::set<std::string>& declared);
std::vector<std::string> discoveryPageCandidates(const kesh::outputs::State& st,
                                                 const std::map<std::string, std::string>& repos, Time now,
                                                 Duration interval);
// Repository key -> a working folder in it, over the live sessions.
std::map<std::string, std::string> discoveryRepositories(engine::Engine& e, Time now,
                                                         const kesh::outputs::State& st);
// The heads to use this pass and the read made for them.
std::pair<std::shared_ptr<const kesh::outputs::HandoffHeads>, HandoffRead> readHandoffHeads(
    engine::Engine& e, const kesh::outputs::State& st, bool paging);

// Fills the poll's follow-up slot.
void InstallPoll(engine::Engine& e);

}  // namespace kesh::topics::outputs
