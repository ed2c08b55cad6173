#pragma once
// The app's workspace requests: keep, save, delete, mirror, unkeep and
// dismiss, each one read, edit and write of workspaces.json under the
// places state's write mutex, refused with one sentence when a rule is
// broken; and the adoption of what a repository scan read, which a save
// made in between wins over.
//
// Lock order: workspaceWriteMu, then the engine's main mutex, held only for
// short reads and the publication; never while the file is read or written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/commands/result.h"
#include "wire/commands/workspace.h"
#include "wire/workspace_rows.h"
#include "workspaces/store.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// Nothing (success), a WorkspaceRefused, or what the arrangement kinds give.
wire::VerbReply Workspace(engine::Engine& e, const wire::WorkspaceRequest& req);

// Makes a just-saved store the engine's copy and prunes the suggestions.
void PublishSavedWorkspaces(engine::Engine& e, workspaces::Store next);
// Empty when unkeeping is allowed.
std::string WhyItCannotBeUnkept(engine::Engine& e, const workspaces::Store& store,
                                const std::string& id);
// Main mutex held.
bool DeclaresAgentsLocked(engine::Engine& e, const std::string& key);
uint64_t WorkspaceGenerationNow(engine::Engine& e);
// False, changing nothing, when a request saved since generation was read.
bool AdoptWorkspaces(engine::Engine& e, uint64_t generation, workspaces::Store store,
                     std::vector<wire::WorkspaceSuggestion> suggestions,
                     std::vector<wire::WorkspaceSuggestion> evidence,
                     const std::optional<Error>& read_err);
// The same with the store shared as read (not null).
bool AdoptWorkspaces(engine::Engine& e, uint64_t generation,
                     std::shared_ptr<const workspaces::Store> store,
                     std::vector<wire::WorkspaceSuggestion> suggestions,
                     std::vector<wire::WorkspaceSuggestion> evidence,
                     const std::optional<Error>& read_err);

// The "workspaces" memo key: moves at every save and every adoption.
void InstallWorkspacesMemoKey(engine::Engine& e);

}  // namespace kesh::places
