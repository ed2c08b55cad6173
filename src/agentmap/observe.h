#pragma once
// Where each repository's agent map stands for the repository_maps topic:
// ready, empty, stale, missing, queued, generating, failed or unavailable,
// with the stored map's content and the reasons; a stale or missing map
// whose policy asks for it is queued by itself after a quiet window.
// Observer::Observe and observeOne are declared with the Observer
// (folder.h); the helpers here are pure and safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "base/duration.h"
#include "wire/topics_maps.h"

namespace kesh::agentmap {

inline constexpr int64_t kRepositoryMapSchema = 4;

inline constexpr std::string_view kRoleViewNoneSentence =
    "This map was generated before Kesh grouped agents by role. Regenerate it to get the role "
    "view.";
inline constexpr std::string_view kRoleViewDerivingSentence =
    "Kesh is reading how these agents work together.";

// What one observation left for a repository.
struct ObservedRepo {
  RepoInput Repo;
  std::string Revision;    // empty when the inputs could not be read
  std::string Unreadable;  // why, when there is no revision
};

// The text after "remote:", and whether the id had that prefix.
std::pair<std::string, bool> OriginOf(std::string_view id);

// The diagnostics with raise_with set to the agent whose charter a source
// cites (a leading "./" ignored on both sides).
std::vector<wire::RepositoryMapDiagnostic> raiseWith(
    std::vector<wire::RepositoryMapDiagnostic> diagnostics, const std::vector<RosterEntry>& roster);

// "2 agents declared · 1 agent removed", or "instructions edited" when the
// roster's ids are those of the map.
std::string staleBecause(const Map& stored, const std::vector<RosterEntry>& roster);

// Copies the stored map into the record, with its diagnostics raised and its
// role view (AbstractionFor); nothing without a stored map.
void carry(wire::RepositoryMap& record, const Stored& stored,
           const std::vector<RosterEntry>& roster);

}  // namespace kesh::agentmap
