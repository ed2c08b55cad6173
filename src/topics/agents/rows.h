#pragma once
// The agents family's row builders: agent and session rows from the
// registry's row book (whole, or record by record over the last book),
// their token tables from the transcript index and their prices. Called by
// the family's unit builders with the engine's main mutex held ("Locked").
//
// The family's state in the engine (AgentsState) counts the builds and
// holds the tests' stand-ins for the two row builders.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/assembly/fast_inputs.h"
#include "topics/agents/memo.h"
#include "topics/agents/twins.h"
#include "registry/book.h"
#include "registry/rows.h"
#include "sessioncost/session_prices.h"
#include "txindex/state.h"
#include "wire/runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::agents {

struct AgentRows {
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Sessions> sessions;
  registry::Deadlines deadlines;
  std::shared_ptr<registry::Book> book;
};
struct AgentRecordRows {
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Sessions> sessions;
  registry::BookChanges changes;
  bool ok = false;  // false: rebuild whole with AgentsLocked
};
struct TokenTables {
  registry::BySession<wire::Tokens> tok;
  registry::BySession<std::map<std::string, wire::Tokens>> threads;
  // When asked for: each file counted, in the index's order, with the
  // entry of tok its tokens went to.
  std::vector<std::pair<const wire::Tokens*, txindex::StatePtr>> files;
};

// Stand-ins for the two row builders inside a maintain pass (tests).
struct RowSeams {
  std::function<AgentRecordRows(Time, engine::FastInputs&, const registry::BookUpdate&)>
      rows_by_record;
  std::function<AgentRows(Time, engine::FastInputs&)> rows_whole;
};

// The family's own fast inputs (a slot of engine/slots.h).
struct RowsInputs {
  // Work waiting on each session; filled by the work board bridge, which
  // is not part of this program.
  registry::BySession<wire::PendingWork> pending;
};
// The gathered inputs the rows read (a slot of engine/slots.h), kept by
// the family's take-inputs hook.
struct RowsGathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;  // null before any take
};
// The repositories the fast inputs hold for the rows' work columns.
std::vector<std::string> WorkReposOf(const engine::FastInputs& f);
// The pending work the fast inputs hold; empty when none.
const registry::BySession<wire::PendingWork>& PendingOf(const engine::FastInputs& f);

// The rows of a sessions topic that nobody holds any more, kept for the
// next build to assign its rows over instead of allocating them anew. Safe
// for concurrent use: a topic is let go on whichever thread held it last.
struct SpareSessionRows {
  std::mutex mu;                    // a leaf
  std::vector<wire::Session> rows;  // guarded by mu
  // The builds that asked for spare rows since the last scan tick; guarded
  // by mu. Rows let go are kept only while builds come in a burst.
  int builds_since_tick = 0;
};
// Builds since the last scan tick before a let-go topic's rows are kept:
// the one build a tick's kick makes is no burst, and rows it leaves would
// otherwise be held, a second copy of every session, until the next tick
// lets them go and its kick's build leaves the next ones.
inline constexpr int kSpareRowsBurst = 2;
// Frees the spare rows and starts counting builds afresh: a build comes
// within moments of the last during a flood and takes them, while rows
// left over to a scan tick are a copy of every session held for nothing.
// Called on each of the daemon's scan ticks; gives how many rows it freed.
size_t LetSpareRowsGo(SpareSessionRows& spare);

// The topics AgentsLocked made last and what they read beside the book:
// while the book's generation, the prices, the billing answers and the
// rows' places are the same, the next build shares them instead of copying
// every row again.
struct KeptRows {
  uint64_t generation = 0;  // the book's; zero for none kept
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Sessions> sessions;
  std::shared_ptr<const sessioncost::SessionPrices> prices;
  std::map<std::string, std::pair<std::string, std::string>> billing;  // by runtime, as asked
  // Built with no maintainer running: only the rows sent were priced, and
  // prices are the ones worked out for them.
  bool rows_only = false;
};

// The family's state in the engine (engine/feature_state.h).
struct AgentsState {
  // Shared with the deleters of the sessions topics, which may outlive the
  // engine; never reassigned.
  const std::shared_ptr<SpareSessionRows> spare_rows = std::make_shared<SpareSessionRows>();
  std::atomic<int64_t> row_builds{0};
  std::atomic<int64_t> row_record_builds{0};
  // The repositories the rows' work columns read; guarded by the engine's
  // main mutex.
  std::vector<std::string> work_repos;
  KeptRows kept;  // guarded by the engine's main mutex
  // The records the last rows joined into another row (topics/agents/twins.h),
  // so their sessions' spend is the joined row's; guarded by the engine's
  // main mutex.
  JoinedIDs joined;
  std::mutex seams_mu;  // a leaf
  std::shared_ptr<const RowSeams> seams;  // guarded by seams_mu
};
AgentsState& StateOf(engine::Engine& e);

// The whole book: fills the memo's token tables and prices when they are
// null (the prices after the rows, over the agents' model history). A kept
// book is brought forward in place (Book::Refresh) and returned when it can
// be; else a new book is built. The topics are the ones made last (the same
// records) when nothing they read moved.
AgentRows AgentsLocked(engine::Engine& e, Time now, const wire::Runtimes* rt,
                       const registry::BySession<wire::PendingWork>& pending,
                       engine::FastInputs& f, const engine::UnreadCounts* unread,
                       std::shared_ptr<registry::Book> keep = nullptr);
// Updates f.book by the records named.
AgentRecordRows AgentsByRecordLocked(engine::Engine& e, Time now, engine::FastInputs& f,
                                     const registry::BookUpdate& u);
registry::BuildInputs RowInputsLocked(engine::Engine& e, Time now, const registry::State& st,
                                      const wire::Runtimes* rt,
                                      const registry::BySession<wire::PendingWork>& pending,
                                      const engine::FastInputs& f,
                                      const engine::UnreadCounts* unread);
TokenTables TokensLocked(engine::Engine& e, const registry::State& st, bool files = false);
// Fresh agent and session rows over the fast inputs.
std::pair<std::shared_ptr<const wire::Agents>, std::shared_ptr<const wire::Sessions>>
FastRowsLocked(engine::Engine& e, Time now, const engine::FastInputs& f);

int64_t RowBuilds(engine::Engine& e);
int64_t RowRecordBuilds(engine::Engine& e);
// Tests: set before any pass runs; empty members mean the real builders.
void SetRowSeamsForTesting(engine::Engine& e, RowSeams s);

}  // namespace kesh::topics::agents
