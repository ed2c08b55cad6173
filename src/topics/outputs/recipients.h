#pragma once
// Who hears about a pull request: the sessions seen opening it, the holders
// of the tasks naming it, the coordinators of plans whose pull request it
// is, and, for a merge nobody is known to have opened, a few live sessions
// of the agent its branch names; each resolved to a registry session and
// judged live or not.
//
// Pure functions except resolveOpeners, which takes the engine's main mutex
// for its snapshot; the snapshot it returns is read afterwards without it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "forge/pr_records.h"
#include "outputs/state/shelves.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "work/core/refstate.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// A plan's coordinator and the pull requests that are the plan's: the one
// from its branch, and any merged from that branch in its repository.
struct coordinatorTie {
  std::string plan, repository, branch, branchPR, session;
  friend bool operator==(const coordinatorTie&, const coordinatorTie&) = default;
};

// One candidate recipient; holders, coordinators and branch sessions fill
// only op.Session.
struct opener {
  kesh::outputs::PROpener op;
  std::string id;  // the registry session it resolved to, else op.Session
  std::shared_ptr<const registry::Session> rs;
  bool live = false;
  std::optional<coordinatorTie> tie;
};

// The tasks naming one pull request.
struct prNaming {
  std::optional<kesh::work::Ref> ref;
  std::vector<kesh::work::RefTask> tasks;
  std::optional<Error> err;  // "reading which tasks name it: %w"
};

// Empty (no ref, no tasks, no error) without a ledger or for a link that is
// no pull request.
prNaming tasksNamingURL(kesh::work::RefLedger* ledger, std::string_view url);
std::vector<prNaming> tasksNaming(kesh::work::RefLedger* ledger,
                                  const std::vector<kesh::outputs::PendingPRTransition>& pending);

// One entry per task with a holder (lease before reservation, trimmed).
std::vector<opener> holdersOf(const std::vector<kesh::work::RefTask>& tasks);

// The coordinators of plans whose pull request a merge is; the first tie of
// a session wins.
std::vector<opener> coordinatorsOf(const kesh::outputs::State* s, const std::vector<coordinatorTie>& ties,
                                   const kesh::outputs::PendingPRTransition& p);

// Native id -> registry session id: a session not ended beats one ended,
// then the later start.
std::map<std::string, std::string> sessionsByNative(const registry::State& reg);

// The registry state and status inputs one resolution used.
struct resolvedRegistry {
  std::shared_ptr<const registry::State> reg;
  registry::Inputs in;
};
// Fills id, rs and live of every entry against reg with in.
void resolveOpenersIn(const registry::State* reg, const registry::Inputs& in,
                      const std::vector<std::vector<opener>*>& lists);
// The same over the engine's registry snapshot, under its main mutex.
resolvedRegistry resolveOpeners(engine::Engine& e, Time now, const std::vector<std::vector<opener>*>& lists);

// The discovery record of a link: by its canonical form, then by a walk.
kesh::outputs::Ref<kesh::outputs::PRDiscovery> discoveryOf(const kesh::outputs::State* s,
                                                           std::string_view url);

// Repository key -> agent name -> ids of the declared agents of that name
// whose home is that repository.
using DeclaredAgents =
    std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>;
using RecipientSay = std::function<void(std::string_view line)>;
// Folder -> repository id; unset: workbridge::RepositoryIDOf.
using RecipientRepoOf = std::function<std::string(const std::string& folder)>;

inline constexpr int kBranchTellCap = 3;

// The branch candidate of one pull request.
struct branchTell {
  std::string url;
  kesh::outputs::Ref<kesh::outputs::PRDiscovery> d;
  std::string prefix;
  std::string agent;
  std::string why;

  // The branch's agent's sessions: those already told first, then at most
  // the room left of kBranchTellCap live ones, newest first; the line about
  // the ones left out goes to say. May set agent and why.
  std::vector<opener> sessions(const registry::State* reg, const DeclaredAgents& declared,
                               const std::function<bool(const std::string&)>& told,
                               const registry::Inputs& in, const RecipientSay& say,
                               const RecipientRepoOf& repoOf = {});
};

branchTell branchCandidate(const kesh::outputs::State* s, bool hasOpener,
                           const kesh::outputs::PendingPRTransition& p);

}  // namespace kesh::topics::outputs
