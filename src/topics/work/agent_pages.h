#pragma once
// The agent pages of the flowcharts topic: which sessions are each scanned
// agent row's, its state word and why, what it waits on, what runs, its
// outputs and those waiting for review, its token spend and unread answers,
// its instances, lineage sentence, mark and activity.
//
// Pure functions of their arguments; the build calls them under the
// engine's main lock on copies of the scanned rows. agentPages changes only
// the subagents member of the instance inputs it is given, per row.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/owner_grade.h"
#include "engine/unread_counts.h"
#include "places/agent_repositories.h"
#include "registry/model.h"
#include "topics/work/board_questions.h"
#include "topics/work/codex_children.h"
#include "topics/work/instances.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/plans/topics_explorations.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::work {

// An agent's activity is recent within this window.
inline constexpr Duration kActivityWindow = 24 * kHour;

// Session id -> agent id: the agent the session's record names, else, for
// a session with unread answers, the agent that answered from it when that
// is known. Sessions of neither are left out. ses may be null.
boundSessions sessionAgentIDs(const wire::Sessions* ses, const InstanceInputs& in);

// Agent name -> the sorted ids of the registry agents with that name; empty
// without a snapshot.
using agentsByName = std::map<std::string, std::vector<std::string>, std::less<>>;
agentsByName agentRecordsByName(const registry::State* reg);

// The agent id a row stands for among the ids of the agents with its name
// (null: none): the only one, else the first whose scope is that of the
// row's definition repository; "" when none fits.
std::string agentIDForRow(const std::vector<std::string>* ids, const wire::FlowchartRow& row);

// The agent-id scope of the row's definition repository; "" without one.
std::string rowScope(const wire::FlowchartRow& row);

// The board's share of a page's sentence over its live sessions: the open
// questions they asked, and the tasks of each resting one that holds some.
// board may be null.
sentenceExtras workFacts(const std::vector<const wire::Session*>& live, const boardIndex* board,
                         const engine::ownerClock& clock);

// The page of the agent called name over its sessions (in session id
// order), output counts, pending review ids and unread answers; the live
// sub-agent runs are the inputs' subagents.
wire::AgentPage buildAgentPage(std::string_view name, const std::vector<wire::Session>& sessions,
                               const wire::AgentOutputCounts& outputs, std::vector<std::string> pending,
                               int64_t unread, const InstanceInputs& in);

// A copy of rows, each with its page, built-in, repositories, review items,
// declaration index, lineage and mark. reg, ses, outs and unread (agent
// name or id -> unread answers) may be null. The review items placed go to
// the inputs' CollectReviewItems when set.
std::vector<wire::FlowchartRow> agentPages(const std::vector<wire::FlowchartRow>& rows,
                                           const registry::State* reg, const wire::Sessions* ses,
                                           const wire::Outputs* outs,
                                           const std::map<std::string, int64_t>* unread, InstanceInputs& in);

// One row's activity over its registry agent and that agent's latest
// session event, and the next instant at which it reads differently (zero
// for none).
std::pair<std::optional<wire::AgentActivity>, Time> rowActivity(const wire::FlowchartRow& row,
                                                                const registry::Agent& agent, Time last_event,
                                                                Time now);

// Sets each row's activity; gives the soonest next change still ahead of
// now (zero for none). Without a snapshot nothing is set.
Time attachAgentActivity(std::vector<wire::FlowchartRow>& rows, const registry::State* reg,
                         const boundSessions& bound, Time now);

// What the flowcharts topic is completed from; every pointer may be null.
struct flowchartsInputs {
  const std::vector<wire::FlowchartRow>* rows = nullptr;  // the scanned rows
  const registry::State* reg = nullptr;
  const wire::Sessions* sessions = nullptr;
  const wire::Outputs* outputs = nullptr;
  const std::vector<wire::Output>* review = nullptr;  // whose reviews are placed; null: outputs'
  const engine::UnreadCounts* unread = nullptr;
  std::shared_ptr<const wire::Work> work;
  const wire::Plans* plans = nullptr;
  const wire::Explorations* explorations = nullptr;
  Time now{};
};
struct flowchartsBuilt {
  std::vector<wire::FlowchartRow> rows;
  places::AgentItems items;  // the waiting and review items placed
  Time activityNext{};       // the soonest activity change; zero for none
};
// The scanned rows completed in order: pages (with repositories and review
// items), sub-agent runs, activity, waiting and asked items, tiers. Fills
// the inputs' unread, bound and review members; the caller gives runs,
// Spend and helperHolds. What the build borrows is cleared again.
flowchartsBuilt completeFlowcharts(const flowchartsInputs& fi, InstanceInputs& in);

}  // namespace kesh::topics::work
