#pragma once
// The onboard topic's own part: the repositories the owner sees on the
// onboarding page (offered candidates with what is read and written there,
// the groups left out, the repositories seen since the install question),
// put around the install report composed from the other topics. Pure over
// its inputs apart from the candidates' file-system reads; safe from any
// thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "onboard/candidate.h"
#include "onboard/candidates.h"
#include "onboard/selection.h"
#include "places/rows.h"
#include "places/workspace_facts.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/topics_runs.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"
#include "wire/topics_workspaces.h"

namespace kesh::registry {
struct State;
}

namespace kesh::topics::onboard {

// The one sentence of what the system writes in a repository with that
// many agent charters.
std::vector<std::string> OnboardWrites(int64_t charters);

// The earliest start among the sessions that are not the system's own;
// zero when there is none (or no state).
Time EarliestSession(const registry::State* state);

// What the topic reads of the registry's sessions: their working folders
// and the earliest start. Pure over one state.
struct SessionFolders {
  std::vector<kesh::onboard::FolderTally> tallies;
  Time earliest{};
};
SessionFolders SessionFoldersOf(const registry::State* state);

// What one build of the topic reads. Absent topics count as empty.
struct PicksInputs {
  Time now{};
  std::string home;
  std::string cwd;                                  // the process's working folder
  std::shared_ptr<const registry::State> registry;  // may be null
  // SessionFoldersOf(registry) when the caller keeps it, borrowed for the
  // call; null: made here.
  const SessionFolders* folders = nullptr;
  std::shared_ptr<const kesh::onboard::Selection> selection;  // null: never asked
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Spend> spend;
  std::shared_ptr<const wire::Flowcharts> flowcharts;
  std::shared_ptr<const wire::Outputs> outputs;
  std::shared_ptr<const wire::Messages> messages;
  std::optional<wire::OnboardAssets> assets;  // what the engine keeps
  // Puts a working folder in canonical form; empty: the repository
  // question's own (onboard::CandidateCanonical).
  std::function<std::string(std::string_view)> canonical;
  // Checkout path -> repository id, from the repository maps.
  std::map<std::string, std::string> pathIDs;
  std::vector<kesh::places::WorkspaceTeamDef> teams;
  // The kept workspaces of the engine's copy of the workspaces file.
  std::vector<kesh::places::WorkspaceDef> kept;
  std::shared_ptr<const wire::Scopes> scopes;           // null: no scopes yet
  std::shared_ptr<const kesh::places::PlanRead> plans;  // null: the plans are not known
  // The repositories part's reading while the engine is still looking (see
  // StillLooking), and its workspace suggestion, each repository named as
  // the owner knows it; empty and none otherwise.
  std::string reading;
  std::optional<wire::WorkspaceSuggestion> suggestion;
};

// The repositories part's reading while the repository scan has not placed
// anything yet.
std::string StillLooking();

// The first suggestion with each repository named by name(id) when that
// knows one, else by its own name, else by its id; none without any.
std::optional<wire::WorkspaceSuggestion> NamedSuggestion(
    const std::vector<wire::WorkspaceSuggestion>& suggestions,
    const std::function<std::string(std::string_view id)>& name);

struct Picks {
  wire::Onboard topic;
  // The selection's writable repositories, sorted, once the owner was
  // asked; none before.
  std::vector<std::string> picks;
  // When the topic next changes by the clock alone; zero for never.
  Time flip{};
};

// Puts a path in canonical form.
using CanonicalFn = std::function<std::string(std::string_view)>;

// The repositories part of the topic from the candidates (whose paths are
// canonical) and the selection, whose selected paths are put in canonical
// form by canonical (empty: onboard::Canonical), once each.
wire::OnboardRepos ReposPart(const std::vector<kesh::onboard::Candidate>& candidates,
                             const kesh::onboard::Selection& selection, const std::string& home,
                             const CanonicalFn& canonical = {});

// The whole topic: the install report over the inputs with the repositories
// part and the kept assets.
Picks OnboardPicks(const PicksInputs& in);

}  // namespace kesh::topics::onboard
