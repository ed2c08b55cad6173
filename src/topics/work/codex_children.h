#pragma once
// Codex sub-agents as runs of their own: a runs-topic row for every Codex
// child thread the transcript index holds under a top-level session that has
// a run, and one for every Codex launch whose thread is not linked yet, each
// with its agent, credit, brief, step, tokens and liveness; the thread that
// answers to each agent path (the path holders); and an agent page's child
// runs.
//
// codexChildRunsWith reads the index and writes the run plan states it is
// given, so it runs under the owner of both (the engine's main lock); the
// other functions work only on their arguments.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "engine/scan/owners.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "topics/work/plan_notes.h"
#include "wire/run_records.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_runs.h"
#include "workbridge/codex_paths.h"

namespace kesh::config {
struct Config;
}
namespace kesh::txindex {
class Store;
struct FileState;
}  // namespace kesh::txindex

namespace kesh::topics::work {

// A launch and a thread at its path whose starts are this close still match.
inline constexpr Duration kCodexStampSlack = kSecond;

// The top-level runs of one runs build by registry session id; the runs
// outlive the map.
using RootRuns = std::unordered_map<std::string_view, const wire::Run*>;

// The own id of the top-level session a transcript file counts for ("" for
// none).
using FileOwnerFn = std::function<std::string(const std::string& path, const txindex::FileState& fs)>;

// What a child-run build reads besides the stores' states.
struct codexChildInputs {
  const config::Config* cfg = nullptr;   // the transcript roots, Retention, WorkingGap; null: no rows
  const txindex::Store* index = nullptr;  // null: no thread rows
  FileOwnerFn owner;                      // unset: no thread rows
  const engine::childCredits* credits = nullptr;  // null: nothing credited
  runPlanStates* plans = nullptr;                 // null: no path key is written
};

// What a build's rows read of the index: the Codex thread files' facts,
// counted and hashed, so a later build can tell whether any moved.
struct codexFilesRead {
  uint64_t files = 0;
  uint64_t sum = 0;
  uint64_t mix = 0;
  friend bool operator==(const codexFilesRead&, const codexFilesRead&) = default;
};
struct codexChildBuild {
  bool made = false;  // set by every build
  // Newest start first, then by run id.
  std::vector<wire::Run> runs;
  // The newest thread of every agent path that has one.
  workbridge::codexPathThreads paths;
  // The clock span within which the rows read the same: the files' ages
  // against Retention and the threads' quiet against WorkingGap.
  Time from = Time::min();
  Time until = Time::max();
  // The index's change counters taken before its walk, and what the walk
  // read of its Codex thread files (codexFilesOf's).
  uint64_t gen = 0, owner_gen = 0;
  codexFilesRead files;
};

// The child thread and launch rows of the Codex launches and thread files
// under the top-level runs, and the path holders: each agent path's current
// newest thread (else its latest unbound launch) gets the path key in its
// run plan state (made when missing), every other thread at that path loses
// it. st and os may be null.
codexChildBuild codexChildRunsWith(Time now, const registry::State* st, const ::kesh::outputs::State* os,
                                   const RootRuns& roots, const codexChildInputs& in);


// The facts of every Codex thread file of the index, as a build reads them.
codexFilesRead codexFilesOf(const config::Config& cfg, const txindex::Store& index);

// Session id -> the agent id the session is bound to.
using boundSessions = std::map<std::string, std::string>;

// The child runs of an agent's row among the runs (the topic's whole tree
// when it has one), each with Where cleared, and how many are live. Runs of
// every runtime qualify.
std::pair<std::vector<wire::Run>, int64_t> childRunsOf(const wire::FlowchartRow& row, const wire::Runs& runs,
                                                        const boundSessions& bound, Time now);
// Appends each page's Codex child runs, and makes an idle page working while
// any child run of its row (of any runtime) is live.
void attachChildRuns(std::vector<wire::FlowchartRow>& rows, const wire::Runs& runs, const boundSessions& bound,
                     Time now);
// Whether a launch name names the row's agent: equal ignoring case after a
// trim, or the plugin form naming the row's built-in.
bool launchNameIsRow(std::string_view typ, const wire::FlowchartRow& row);
// Whether both instants fall on the same day of the machine's local time.
bool sameLocalDay(Time a, Time b);

}  // namespace kesh::topics::work
