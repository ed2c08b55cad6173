#pragma once
// Who makes a work, plan or explore call: the calling session, the agent
// the call acts for (a credited helper's agent when a helper made it), the
// repository and folder the session records, the agent's homes, the
// workspace fence, and where a filing by this caller comes from. Resolved
// once per tool call, after the store is open and before the action runs;
// resolution never fails: what cannot be found stays empty.
//
// A WorkCaller serves one call on one thread; its repository index is
// built on first use and kept, unlocked.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/env.h"
#include "selfreport/caller.h"
#include "work/core/records.h"
#include "workbridge/repository_index.h"

namespace kesh::registry {
struct Agent;
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::worktool {

struct WorkCaller {
  std::string Session;
  // Why no session was found, when resolution knows more than "none": an
  // ended session the environment names, or two the call is as near.
  std::string Unresolved;
  std::string Agent;  // lower case; empty when the session is unbound
  bool Credited = false;
  std::string Repository;
  std::string Cwd;  // the session's recorded folder, not this process's
  // Why git could not place Cwd when Repository is empty for that reason:
  // the session's repository is then unknown, not absent.
  std::optional<std::string> RepositoryUnplaced;
  std::vector<std::string> Homes;
  std::vector<std::string> Fence;
  std::vector<std::string> Workspaces;
  work::Provenance Filer;

  // The machine's repositories as this caller knows them; empty without an
  // index function. Built at the first call and kept.
  const workbridge::RepositoryIndex& repositories() const;
  // The id's short name among the known repositories: its last element, or
  // owner/name when another known repository shares it; the id itself
  // without a name part; "" for a blank id.
  std::string shortRepositoryName(std::string_view id) const;

  // How the index is built; set by resolution.
  std::function<workbridge::RepositoryIndex()> repos;
  // Set when the registry exists but could not be read: who is declared is
  // then unknown, not none.
  std::optional<std::string> unread;

 private:
  mutable std::shared_ptr<const workbridge::RepositoryIndex> index_;
};

// What resolution reads besides the configuration; tests replace them.
struct CallerSeams {
  std::optional<std::string> cwd;  // none: this process's working folder
  platform::EnvLookup env = platform::ProcessEnv();
  std::function<Time()> now;  // empty: the system clock
};

// door: "work", "plan" or "explore" ("" skips helper crediting); only the
// first caller counts.
WorkCaller resolveWorkCallerAt(const config::Config& cfg, std::string_view door,
                               const selfreport::Callers& callers, const CallerSeams& seams = {});

// Whether the caller acts as the program's own built-in agent of that name.
bool isKeshBuiltIn(std::string_view name, const WorkCaller& caller);

// The folders whose here-skills the caller's index should know: the
// session's own folder first, then workspace checkouts, selected and seen
// repositories and unended sessions' folders that keep a built-in's
// here-skill; no folder twice. st and session may be null.
std::vector<std::string> indexCheckouts(const std::string& state_dir, const registry::State* st,
                                        const registry::Session* session);

// A folder's repository id; "" when it is in no repository that can be named.
std::string repositoryIDOf(const std::string& folder);
// How the owner's scratchpad command names a folder's repository (default
// repositoryIDOf).
std::function<std::string(const std::string& folder)>& resolveScratchpadRepository();

// "repository", "user", "plugin", "session" or "unknown".
std::string definitionOf(const registry::Agent* agent);
// "codex", "claude" for "claude_code", anything else trimmed.
std::string runtimeWord(std::string_view runtime);
// Where a filing by this session and agent (either may be null) comes from.
work::Provenance filerProvenance(const std::string& state_dir, const registry::Session* session,
                                 const registry::Agent* agent, const std::string& repository);

// This machine's team id for a state folder (platform::MachineID by
// default); tests replace it.
std::function<std::string(const std::string& state_dir)>& machineIDOf();

// The refusal of the work tool's caller requirements for the call's
// arguments (only their "action" is read), or none when the call may run.
std::optional<std::string> workCallerRefusal(const WorkCaller& caller, std::string_view arguments);
// The same for an action already read.
std::optional<std::string> workCallerRefusalFor(const WorkCaller& caller, std::string_view action);

}  // namespace kesh::worktool
