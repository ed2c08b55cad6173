#pragma once
// Which repository a folder belongs to, in which repositories an agent is
// declared (its lanes) and where an agent's home is; every answer is derived
// from a registry snapshot, the built-in table and the checkout resolver, and
// nothing here writes. Functions run on the caller's thread; the index and
// the folder map are plain values owned by the caller.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/model.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_sessions.h"

namespace kesh::workbridge {

using RepositoryRef = wire::RepositoryRef;
// A folder to its repository id; "" outside every repository.
using FolderResolver = std::function<std::string(const std::string& folder)>;

// A declaring folder git could not place, and why. The scope the daemon
// recorded in the agent's id stands in as the last good answer; without
// one the lane's repository is unknown, not absent.
struct UnplacedDeclaration {
  std::string Folder;
  std::string Why;
  std::string Scope;  // of the agent's id; empty for none
  friend bool operator==(const UnplacedDeclaration&, const UnplacedDeclaration&) = default;
};

struct RepositoryIndex {
  std::vector<std::string> Known;
  std::map<std::string, std::vector<std::string>> Declaring;      // lane -> ids
  std::map<std::string, std::vector<std::string>> HereSkillKept;  // built-in name -> ids
  std::map<std::string, std::vector<UnplacedDeclaration>> Unplaced;  // lane -> folders

  // Checkouts that keep a here-skill join Known and their built-in's list.
  void AddCheckouts(const std::vector<std::string>& folders);
  // Whether a here-skill under root was newly listed for id.
  bool addHereSkills(const std::string& root, const std::string& id);
  // Known and every list sorted by repository key.
  void normalize();
  // An unplaced declaration of lane carries the repository's scope.
  bool unplacedIn(const std::string& lane, std::string_view repository) const;

  // Both count an unplaced declaration whose recorded scope is the
  // repository's.
  bool LaneDeclared(std::string_view name, std::string_view repository) const;
  std::vector<std::string> LanesIn(std::string_view repository) const;
  // A declaration of the lane git could not place and no recorded scope
  // stands in for: whether the lane is in any repository is then unknown.
  const UnplacedDeclaration* UnknownLane(std::string_view name) const;
  std::vector<std::string> LaneRepositories(std::string_view name) const;
};

// The scope an agent declared in the repository of that id carries in its
// id; empty for a blank id.
std::string RepositoryScope(std::string_view id);

// The lane of an agent name: trimmed, a leading "agt_" dropped, lower-cased.
std::string LaneOf(std::string_view name);

// The index of the state's declarations; an empty one (maps present) for no
// state.
RepositoryIndex DeclaringRepositories(const registry::State* st);

// Whether the main checkout of folder keeps any tasks-taking built-in's
// here-skill.
bool KeepsHereSkill(const std::string& folder);

// The resolver behind repositoryRefOf; replaceable (tests), default the
// process's checkout resolver.
using ResolveRepositoryFn = std::function<std::optional<RepositoryRef>(const std::string& folder)>;
ResolveRepositoryFn& resolveRepository();

// Why git could not place the checkout holding folder (absolute), or none
// when it was placed, lies in no checkout or is kept out; asked only after
// the resolver gave no answer. Replaceable (tests), default the process's
// checkout resolver.
using PlacingFailureFn = std::function<std::optional<std::string>(const std::string& folder)>;
PlacingFailureFn& placingFailure();

// None for a blank folder; else the resolver's answer for the absolute folder.
std::optional<RepositoryRef> repositoryRefOf(const std::string& folder);
std::string RepositoryIDOf(const std::string& folder);

// Folder (as given) -> repository id ("" for none): the registry's
// declaration folders, its unended sessions' folders, then the topic's.
using RepositoryDirs = std::map<std::string, std::string>;
RepositoryDirs repositoryDirsFrom(const registry::State* st, const wire::Sessions* sessions);

// A built-in agent id to its remembered home.
using BuiltInHomeFn = std::function<std::string(const std::string& agent_id)>;
std::string homeWith(const std::string& agent_id, const std::string& declared_in,
                     const BuiltInHomeFn& built_in_home, const FolderResolver& resolve);
std::string agentHomeWith(const registry::Agent* a, const FolderResolver& resolve);

using AgentHomeFn = std::function<std::string(const registry::Agent& a)>;
std::vector<std::string> agentHomesWith(const registry::State* st, const std::string& agent_id,
                                        const AgentHomeFn& home, const FolderResolver& resolve);
std::vector<std::string> AgentHomes(const registry::State* st, const std::string& agent_id);

void sortRepositoryIDs(std::vector<std::string>& ids);

}  // namespace kesh::workbridge
