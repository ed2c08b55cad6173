#pragma once
// An agent's instances: one row per session (or live sub-agent run) of the
// agent as its page shows it, with a display name, a sort band and what
// room it has left; their order; and the one- or two-sentence summary of
// what the agent is doing on this machine, with the sentence pieces other
// page builders reuse.
//
// Everything here is a pure function of its arguments except
// instanceInputsLocked, which reads the engine with its main mutex held.
// The lookups of an InstanceInputs capture what they read (shared, never
// changed) and are called by the same build, under the same lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/owner_grade.h"
#include "identity/identity.h"
#include "outputs/state/records.h"
#include "places/agent_repositories.h"
#include "topics/work/agent_items.h"
#include "topics/work/board_questions.h"
#include "topics/work/lease_runs.h"
#include "wire/run_records.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_sessions.h"

namespace kesh::registry {
class Registry;
struct State;
}  // namespace kesh::registry

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

// The step a session last stated.
struct StepStatement {
  std::string Text;  // as stated, untrimmed
  Time At{};
  friend bool operator==(const StepStatement&, const StepStatement&) = default;
};

// A session's latest recap; empty text and no time when it has none.
struct SessionRecap {
  std::string Text;
  std::optional<Time> At;
  bool Behind = false;  // the session conversed after the recap was taken
  friend bool operator==(const SessionRecap&, const SessionRecap&) = default;
};

// The facts every instance row of one build reads. A lookup that is not set
// behaves as "no value".
struct InstanceInputs {
  // Filled by the question topics build.
  const reviewItems* AgentReviews = nullptr;  // borrowed for the build; null: none
  std::function<void(const std::vector<places::agentItem>&)> CollectReviewItems;
  // Agent name -> (agent id -> unread answers).
  std::map<std::string, std::map<std::string, int64_t>> ThreadPartyUnread;

  // Filled by instanceInputsLocked.
  // Null for a session with no working-repository record.
  std::function<std::shared_ptr<const outputs::WorkingRepository>(const std::string& session)> Repository;
  Time Now{};
  Duration OfflineAfter{0};
  // "" when the session declared nothing.
  std::function<std::string(const std::string& session)> Declared;
  std::function<SessionRecap(const wire::Session&)> Recap;
  // Null for a session with no buckets.
  std::function<const std::vector<int64_t>*(const std::string& session)> Burn;
  Time BurnHourAt{};
  std::function<int64_t(const std::string& session)> Unread;
  std::function<std::string(const std::string& session)> Speaker;
  std::function<std::optional<StepStatement>(const std::string& session)> Step;

  // Filled by the question topics build, subagents per page row.
  // Null for an agent without a seven-day spend.
  std::function<const wire::AgentSpend*(const std::string& agent_name)> Spend;
  const boardIndex* Board = nullptr;  // borrowed for the build
  std::shared_ptr<const wire::Runs> runs;
  std::map<std::string, std::string> bound;  // session id -> agent id
  std::vector<wire::Run> subagents;
  helperIndex helperHolds;
};

// The repository list's share of the inputs for one page row: the records
// of the row's sessions and of its sub-agent runs' parents, and those runs.
places::InstanceInputs placesInputsOf(const InstanceInputs& in, const std::vector<wire::Session>& sessions);

// One row the state sentence counts: the session's instance (with the
// unread count the page handed it) and the session it came from, both
// borrowed from the page being built.
struct sentenceRow {
  const wire::AgentInstance* inst = nullptr;
  const wire::Session* s = nullptr;
};

// What the page adds to the sentence.
struct sentenceExtras {
  int64_t boardAsks = 0;  // open board questions the agent's live sessions asked
  // Per resting live session that holds board tasks, their ids; none empty.
  std::vector<std::vector<std::string>> unfinished;
  engine::ownerClock clock;
  // One entry per sub-agent instance, in page order: the parent agent's
  // name (maybe empty), or no value.
  std::vector<std::optional<std::string>> subParents;
};

// ---- Assembling the inputs ----

// The engine's registry snapshot; replaceable for tests (process-wide, set
// before any engine is built).
using SnapshotRegistryFn = std::function<std::shared_ptr<const registry::State>(registry::Registry&)>;
SnapshotRegistryFn& snapshotRegistry();

// The inputs of one build at now over the sessions topic (may be null) and
// the unread counts (may be null). Reads and fills the burn and declared
// memos of shared; takes the registry snapshot only when the burn must be
// computed or a recap fact is kept. The engine's main mutex held.
InstanceInputs instanceInputsLocked(engine::Engine& e, Time now, const wire::Sessions* sessions,
                                    engine::FastInputs& shared, const engine::UnreadCounts* unread);

// ---- Instances ----

wire::AgentInstance instanceOf(const wire::Session& s, std::string_view agent, const identity::Identity& human,
                               const InstanceInputs& in);
wire::AgentInstance instanceOfRun(const wire::Run& run, Time now);
std::string instanceBand(const wire::Session& s, const wire::AgentInstance& inst, const InstanceInputs& in);
std::string instanceBandOfRun(const wire::Run& run, Time now);
// Stable: band, then newest start (none last), then session id.
void sortInstances(std::vector<wire::AgentInstance>& instances);
// The session's end falls on now's local calendar day.
bool endedToday(const wire::Session& s, Time now);

struct InstanceCapacity {
  std::string State;
  std::string Because;
  std::string Conflict;
  friend bool operator==(const InstanceCapacity&, const InstanceCapacity&) = default;
};
InstanceCapacity instanceCapacity(const wire::Session& s, std::string_view agent, const InstanceInputs& in);

// (display name, rung).
std::pair<std::string, std::string> instanceName(const wire::Session& s, const std::optional<StepStatement>& step);
// "just now" for the zero time, else local "09:05".
std::string clockOf(Time t);
std::string shortSessionID(const wire::Session& s);
SessionRecap sessionRecap(const wire::Session& s, Time last_conversation, std::string_view fact_text,
                          Time fact_at);

// "T-4, T-9 — builder worker" (+ " for " plan); "" for no tasks.
std::string workerName(const heldTasks& held, std::string_view agent);
// Names a sub-agent run's instance after the tasks it holds (rung "tasks");
// one holding none stays unnamed.
void nameWorker(wire::AgentInstance& inst, const heldTasks& held, std::string_view agent);

// ---- Sentences ----

std::string stateSentence(std::string_view agent, const std::vector<sentenceRow>& rows,
                          const sentenceExtras& extras, const wire::AgentSpend* spend);
// Why a page works while only its n sub-agent sessions produce; the agent
// name as passed, untrimmed.
std::string subagentBecause(std::string_view agent, int64_t n);
std::string lineageSentence(std::string_view split_from, std::string_view formerly, std::string_view recorded);

std::string sentenceName(std::string_view agent);
std::string numberWord(int64_t n);
std::string subagentClause(int64_t working, const std::vector<std::optional<std::string>>& parents);
std::string askingClause(int64_t working, int64_t asking);
std::string stalledClause(int64_t n, Duration interval);
std::string unfinishedClause(const std::vector<std::vector<std::string>>& lists);
std::string weekTokensClause(const wire::AgentSpend* spend);
std::string tokenFigure(int64_t n);
std::string threeFigures(double v);

}  // namespace kesh::topics::work
