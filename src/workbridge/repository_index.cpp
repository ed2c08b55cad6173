/*
 * Builds an index from lanes to repository ids out of a registry snapshot and answers lookups over
 * it, with folder-to-repository and agent-to-home lookups beside it. Folders go through
 * repositoryRefOf, which makes them absolute and asks the replaceable resolver.
 * DeclaringRepositories files a placed declaration under Declaring, and one without an answer
 * under Unplaced if placingFailure gives a reason. Repository ids are compared with SameRepository
 * or by repository key, not by plain string equality. Lists are appended to unsorted while the
 * index is built, so normalize has to run after the last change.
 */
#include "workbridge/repository_index.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "registry/ids.h"
#include "repos/checkout_resolver.h"
#include "work/core/repository.h"

namespace kesh::workbridge {

namespace {

// A push_back guarded by this keeps a list free of duplicates, even when one repository's id is
// spelled in two ways.
bool HoldsSame(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& x) { return work::SameRepository(x, id); });
}

// Unlike LaneOf, this keeps an "agt_" prefix: " Beta" becomes "beta", but "agt_beta" stays as it
// is. Lookups therefore expect a lane name, not an agent id.
std::string PlainLane(std::string_view name) { return ToLower(TrimSpace(name)); }

// Uses find, not operator[], so a lookup never adds an empty list to the map. The pointer refers
// into the map and lives only as long as that entry.
const std::vector<std::string>* ListOf(const std::map<std::string, std::vector<std::string>>& m,
                                       const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

std::string LaneOf(std::string_view name) { return ToLower(registry::AgentName(name)); }

std::string RepositoryScope(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty()) return "";
  if (HasPrefix(id, "remote:")) {
    // The prefix is seven characters long, so "remote:github.com/acme/stuck" is parsed as
    // "github.com/acme/stuck".
    const outputs::NameOwner no = outputs::OriginNameOwner(id.substr(7));
    return registry::AgentScopeOf(id, no.name, no.owner);
  }
  return registry::AgentScopeOf(id, "", "");
}

bool RepositoryIndex::unplacedIn(const std::string& lane, std::string_view repository) const {
  auto it = Unplaced.find(lane);
  if (it == Unplaced.end()) return false;
  const std::string scope = RepositoryScope(repository);
  // Scopes are compared exactly. Without the empty check, a blank repository would match every
  // declaration that has no recorded scope.
  return !scope.empty() &&
         std::any_of(it->second.begin(), it->second.end(),
                     [&](const UnplacedDeclaration& u) { return u.Scope == scope; });
}

const UnplacedDeclaration* RepositoryIndex::UnknownLane(std::string_view name) const {
  auto it = Unplaced.find(PlainLane(name));
  if (it == Unplaced.end()) return nullptr;
  // A lane whose declarations all carry a scope gives null here, since unplacedIn can answer for
  // those. The pointer refers into Unplaced and is good only until that list changes.
  for (const UnplacedDeclaration& u : it->second)
    if (u.Scope.empty()) return &u;
  return nullptr;
}

void sortRepositoryIDs(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return work::RepositoryKey(a) < work::RepositoryKey(b);
  });
}

// Unplaced is left in the order its declarations were found.
void RepositoryIndex::normalize() {
  sortRepositoryIDs(Known);
  for (auto& [_, ids] : Declaring) sortRepositoryIDs(ids);
  for (auto& [_, ids] : HereSkillKept) sortRepositoryIDs(ids);
}

bool RepositoryIndex::addHereSkills(const std::string& root, const std::string& id) {
  if (root.empty()) return false;
  bool added = false;
  for (const builtins::Agent& b : builtins::Agents()) {
    if (!b.HereTakesTasks) continue;
    std::vector<std::string>& kept = HereSkillKept[std::string(b.Name)];
    // The list is checked before the disk, so a second checkout of a repository is probed only for
    // built-ins not yet listed for it.
    if (HoldsSame(kept, id) || !b.HasHereSkill(root)) continue;
    kept.push_back(id);
    added = true;
  }
  return added;
}

void RepositoryIndex::AddCheckouts(const std::vector<std::string>& folders) {
  std::set<std::string> handled;
  for (const std::string& folder : folders) {
    std::optional<RepositoryRef> ref = repositoryRefOf(folder);
    // Duplicates are recognised by resolved path, not by the text given, so "bare/" and "bare" are
    // handled once.
    if (!ref || ref->id.empty() || !handled.insert(ref->path).second) continue;
    // addHereSkills has to stay the left operand: it fills HereSkillKept, and a repository already
    // in Known would otherwise never be probed.
    if (addHereSkills(ref->path, ref->id) && !HoldsSame(Known, ref->id)) Known.push_back(ref->id);
  }
  normalize();
}

// False does not prove absence: a lane with an unscoped unplaced declaration also ends here, and
// UnknownLane tells the two apart.
bool RepositoryIndex::LaneDeclared(std::string_view name, std::string_view repository) const {
  const std::string lane = PlainLane(name);
  for (const auto* m : {&Declaring, &HereSkillKept}) {
    const std::vector<std::string>* ids = ListOf(*m, lane);
    if (ids != nullptr && HoldsSame(*ids, repository)) return true;
  }
  return unplacedIn(lane, repository);
}

std::vector<std::string> RepositoryIndex::LanesIn(std::string_view repository) const {
  std::vector<std::string> out;
  for (const auto* m : {&Declaring, &HereSkillKept}) {
    for (const auto& [key, ids] : *m) {
      if (!HoldsSame(ids, repository)) continue;
      // Lower-casing comes before the duplicate check, so a lane both declared and kept as a
      // here-skill appears once.
      std::string lane = ToLower(key);
      if (std::find(out.begin(), out.end(), lane) == out.end()) out.push_back(std::move(lane));
    }
  }
  for (const auto& [lane, _] : Unplaced)
    if (unplacedIn(lane, repository) && std::find(out.begin(), out.end(), lane) == out.end())
      out.push_back(lane);
  std::sort(out.begin(), out.end());
  return out;
}

// Unplaced declarations add nothing here, because they record a scope and not a repository id.
std::vector<std::string> RepositoryIndex::LaneRepositories(std::string_view name) const {
  const std::string lane = PlainLane(name);
  std::vector<std::string> out;
  for (const auto* m : {&Declaring, &HereSkillKept}) {
    const std::vector<std::string>* ids = ListOf(*m, lane);
    if (ids == nullptr) continue;
    for (const std::string& id : *ids)
      if (!HoldsSame(out, id)) out.push_back(id);
  }
  sortRepositoryIDs(out);
  return out;
}

RepositoryIndex DeclaringRepositories(const registry::State* st) {
  RepositoryIndex idx;
  if (st == nullptr) return idx;
  std::set<std::string> known_keys;
  // Paths are tracked per key because two checkouts of one remote share an id, yet the here-skill
  // may lie in only one of them.
  std::map<std::string, std::set<std::string>> probed;  // repository key -> checkout paths
  for (const auto& [_, a] : st->Agents) {
    if (!a) continue;
    auto [dir, charter] = builtins::DeclaringDir(a->DeclaredIn);
    if (charter || dir.empty()) continue;
    std::optional<RepositoryRef> ref = repositoryRefOf(dir);
    if (!ref) {
      // A failed git call is no answer: the agent may well be declared in
      // the repository asked about, so its lane is kept as unknown.
      std::string lane = LaneOf(a->Name);
      if (lane.empty()) continue;
      Result<std::string> abs = path::Abs(dir);
      // No reason means the folder was not a failed placing, for example because it lies in no
      // checkout, and the agent then leaves no trace in the index.
      if (std::optional<std::string> why = placingFailure()(abs ? *abs : dir))
        idx.Unplaced[lane].push_back({dir, std::move(*why), registry::SplitAgentID(a->ID).second});
      continue;
    }
    if (ref->id.empty()) continue;
    const std::string key = work::RepositoryKey(ref->id);
    if (known_keys.insert(key).second) idx.Known.push_back(ref->id);
    if (!ref->path.empty() && probed[key].insert(ref->path).second)
      idx.addHereSkills(ref->path, ref->id);
    std::string lane = LaneOf(a->Name);
    // Known and the here-skills are already updated at this point, so an agent with a blank name
    // still makes its repository known.
    if (lane.empty()) continue;
    std::vector<std::string>& ids = idx.Declaring[lane];
    if (!HoldsSame(ids, ref->id)) ids.push_back(ref->id);
  }
  idx.normalize();
  return idx;
}

bool KeepsHereSkill(const std::string& folder) {
  const std::string root = outputs::MainCheckoutRoot(folder);
  if (root.empty()) return false;
  for (const builtins::Agent& b : builtins::Agents())
    if (b.HereTakesTasks && b.HasHereSkill(root)) return true;
  return false;
}

// The static is returned by reference, so an assignment replaces the resolver for the whole
// process until it is set back.
ResolveRepositoryFn& resolveRepository() {
  static ResolveRepositoryFn fn = [](const std::string& folder) {
    return outputs::ResolveWorkingRepository(folder);
  };
  return fn;
}

PlacingFailureFn& placingFailure() {
  static PlacingFailureFn fn = [](const std::string& folder) -> std::optional<std::string> {
    const std::string root = outputs::CheckoutRoot(folder);
    if (root.empty() || !outputs::Unplaced(root)) return std::nullopt;
    // A recorded failure reads "command: cause", or just the cause without a command. If no cause
    // is recorded, the generic text below still marks the folder as unplaced.
    for (const outputs::UnplacedCheckout& u : outputs::UnplacedCheckouts())
      if (u.Path == root && !TrimSpace(u.Cause).empty())
        return u.Cmd.empty() ? u.Cause : u.Cmd + ": " + u.Cause;
    return std::string("git did not answer for ") + root;
  };
  return fn;
}

std::optional<RepositoryRef> repositoryRefOf(const std::string& folder) {
  if (TrimSpace(folder).empty()) return std::nullopt;
  Result<std::string> abs = path::Abs(folder);
  return resolveRepository()(abs ? *abs : folder);
}

// An unplaced folder and one outside every repository both give "" here. DeclaringRepositories
// needs that difference and so calls repositoryRefOf itself.
std::string RepositoryIDOf(const std::string& folder) {
  std::optional<RepositoryRef> ref = repositoryRefOf(folder);
  return ref ? ref->id : std::string();
}

RepositoryDirs repositoryDirsFrom(const registry::State* st, const wire::Sessions* sessions) {
  RepositoryDirs dirs;
  // Many sessions share a folder: the folders added are known by a hash of
  // the map's own keys, not searched for in the map every time.
  std::unordered_set<std::string_view> added;
  auto add = [&dirs, &added](const std::string& folder) {
    if (added.contains(folder) || TrimSpace(folder).empty()) return;
    // The view must point at the map's key, which stays put as entries are added; the argument may
    // be a local that is gone after the call.
    added.insert(dirs.emplace(folder, RepositoryIDOf(folder)).first->first);
  };
  if (st != nullptr) {
    for (const auto& [_, a] : st->Agents) {
      if (!a) continue;
      auto [dir, charter] = builtins::DeclaringDir(a->DeclaredIn);
      if (!charter) add(dir);
    }
    for (const auto& [_, s] : st->Sessions)
      if (s && !s->RuntimeReportedEnd()) add(s->Cwd);
  }
  if (sessions != nullptr)
    for (const wire::Session& s : sessions->sessions) add(s.cwd);
  return dirs;
}

std::string homeWith(const std::string& agent_id, const std::string& declared_in,
                     const BuiltInHomeFn& built_in_home, const FolderResolver& resolve) {
  auto [dir, charter] = builtins::DeclaringDir(declared_in);
  // A charter agent without a built-in lookup falls through to the folder rule below.
  if (charter && built_in_home) return built_in_home(agent_id);
  if (dir.empty()) return "";
  return resolve(dir);
}

std::string agentHomeWith(const registry::Agent* a, const FolderResolver& resolve) {
  if (a == nullptr) return "";
  return homeWith(a->ID, a->DeclaredIn, {}, resolve);
}

std::vector<std::string> agentHomesWith(const registry::State* st, const std::string& agent_id,
                                        const AgentHomeFn& home, const FolderResolver& resolve) {
  std::vector<std::string> out;
  if (st == nullptr || TrimSpace(agent_id).empty()) return out;
  if (const registry::Agent* a = st->FindAgent(agent_id); a != nullptr) {
    std::string h = home(*a);
    if (!h.empty()) out.push_back(std::move(h));
    // A registered agent answers for itself alone: if its home is blank the result is empty, and
    // namesakes are not consulted.
    return out;
  }
  // The scope is dropped, so "agt_beta@elsewhere" collects the homes of every agent in lane
  // "beta", while "agt_@x" has no name and gives nothing.
  const std::string name = ToLower(TrimSpace(registry::SplitAgentID(agent_id).first));
  if (name.empty()) return out;
  for (const auto& [_, a] : st->Agents) {
    if (!a || LaneOf(a->Name) != name) continue;
    std::string h = homeWith(a->ID, a->DeclaredIn, {}, resolve);
    if (!h.empty() && !HoldsSame(out, h)) out.push_back(std::move(h));
  }
  sortRepositoryIDs(out);
  return out;
}

std::vector<std::string> AgentHomes(const registry::State* st, const std::string& agent_id) {
  return agentHomesWith(
      st, agent_id, [](const registry::Agent& a) { return agentHomeWith(&a, RepositoryIDOf); },
      RepositoryIDOf);
}

}  // namespace kesh::workbridge
