#pragma once
// Tracking and untracking an agent: tracking writes a declaration for an
// agent definition into a repository's `.kesh/agent.toml` and registers it;
// untracking removes the name from every declarations file the sessions'
// folders are governed by and forgets the agent's record, keeping its
// sessions as ad-hoc. Every failure is a result with ok false and one
// sentence in detail; nothing throws.
//
// Threads: the operations are safe for concurrent use; the files are
// edited under the writers' own locks and the registry update is one
// transaction. The pure helpers keep no state.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "registry/model.h"
#include "wire/commands/agents.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// The answer while the engine has no list of agent definitions.
inline constexpr std::string_view kTrackNotBuilt =
    "`track_agent` is not built into this Kesh yet: it needs the list of agent definitions. "
    "Nothing was written.";

// Declares the definition named name (any case) in folder's repository, or
// in the repository its sessions last worked in when folder is empty.
wire::TrackAgentResult TrackAgent(engine::Engine& e, std::string_view name,
                                  std::string_view folder, Time now);
// Removes name from the declarations files and forgets its record.
wire::TrackAgentResult UntrackAgent(engine::Engine& e, std::string_view name, Time now);

// Some session of st worked in folder or below it.
bool KnowsRepo(const registry::State& st, std::string_view folder);
// Of the repositories of paths (ReposOf), the one a session of st worked in
// last (a tie keeps the earlier); the first when none was worked in; empty
// when the paths name no repository.
std::string PickRepo(const registry::State& st, const std::vector<std::string>& paths);
// The repository of a definition file <repo>/.claude/agents/<file>, where
// <repo> is neither empty, "/" nor exactly home; one per path that has one,
// in order.
std::vector<std::string> ReposOf(const std::vector<std::string>& paths, std::string_view home);
// The first of ReposOf, or empty.
std::string RepoOf(const std::vector<std::string>& paths, std::string_view home);
// The text up to its first full stop or line break, cut to 120 bytes (on a
// character boundary) with "…" when longer.
std::string FirstSentence(std::string_view text);
// Some declared agent of st with this name (any case) is declared in a file
// that is not a built-in charter.
bool FileDeclaredName(const registry::State* st, std::string_view name);

}  // namespace kesh::places
