#pragma once
// Agents and sessions tied to repositories: the record of which repository
// each live bound session's folder belongs to (the outputs store's
// working-repository shelf, which the row repositories read), and the list
// of repositories one agent's page shows, each with the sessions and
// sub-agent runs there and, in words, why it is listed.
//
// Threads: ScanSessionRepositories runs on the repository scan's task,
// without the engine's main mutex (the outputs store serialises its
// writers); AgentRepositories is a pure function of its arguments.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outputs/repository_evidence.h"
#include "outputs/state/records.h"
#include "registry/model.h"
#include "wire/run_records.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// The evidence words this file gives itself.
inline constexpr std::string_view kNotYetObserved = "repository not yet observed";
inline constexpr std::string_view kParentRepository = "the parent session's repository";
inline constexpr std::string_view kMixedEvidence = "current session repository evidence";
inline constexpr std::string_view kDefinitionOnly = "agent definition (no live sessions)";

// Records the repository evidence of every session of st that is bound to
// an agent, has not ended and has a working folder, unless its record
// already has a runtime folder seen no earlier than the session's folder.
// One outputs write when anything changed; its failure is left for the next
// scan to repeat.
void ScanSessionRepositories(engine::Engine& e, const registry::State& st,
                             outputs::RepoResolver& resolver = outputs::DefaultRepoResolver());

// What the agent pages' instance inputs give this list.
struct InstanceInputs {
  // Session id -> its working-repository record; absent when it has none.
  std::map<std::string, std::shared_ptr<const outputs::WorkingRepository>> Repository;
  std::vector<wire::Run> SubagentRuns;
};

// Builds an agent's page from the name, some of its sessions and inputs
// whose sub-agent runs are only those that go with them.
using AgentPageFn = std::function<wire::AgentPage(
    const std::string& agent, const std::vector<wire::Session>& sessions,
    const InstanceInputs& inputs)>;

// The agent's repositories in repository-key order; one entry for the
// definition's repository when no live session or run gives any.
std::vector<wire::AgentRepository> AgentRepositories(const wire::FlowchartRow& row,
                                                     const std::vector<wire::Session>& sessions,
                                                     const InstanceInputs& inputs,
                                                     const AgentPageFn& page);

// One item an agent row's repository entry took (a question, a session
// waiting on the owner, a fold suggestion or an output to review): the
// repository id of that entry, empty when the entry has no repository.
struct agentItem {
  std::string repository;
  friend bool operator==(const agentItem&, const agentItem&) = default;
};

// The items the last build of the agent rows placed, kept in a slot of the
// fast inputs (engine/slots.h) so the scopes build can count them per
// repository: those waiting on the owner and those to review.
struct AgentItems {
  std::vector<agentItem> AgentWaiting;
  std::vector<agentItem> AgentReviews;
  friend bool operator==(const AgentItems&, const AgentItems&) = default;
};

}  // namespace kesh::places
