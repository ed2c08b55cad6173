#pragma once
// Where work is addressed: the repository a filing or a reroute lands in
// (or the one-sentence refusal when it cannot be placed), whether a
// reroute's destination suits its agent, and the sentences that tell an
// agent who it is, where it stands and where the work it cannot see here
// waits. Everything here reads; nothing writes. Runs on the caller's
// thread; the caller's repository index is read through the caller.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/verbs.h"
#include "worktool/caller.h"

namespace kesh::workbridge {
struct RepositoryIndex;
}  // namespace kesh::workbridge

namespace kesh::worktool {

// The repository the asked words name among the index's known ids; blank
// words give the caller's repository, else the missing-repository
// sentence. Every error is a Refusal with one sentence.
[[nodiscard]] Result<std::string> resolveDraftRepository(std::string_view words, std::string_view assignment,
                                                         std::string_view caller_repository,
                                                         const workbridge::RepositoryIndex& index);

// resolveDraftRepository over the caller's own repository. While git could
// not place the caller's folder and no words name a repository, where the
// work belongs is unknown rather than unrecorded: the refusal names git's
// reason and that nothing was written. what: "the plan", "the task", ….
[[nodiscard]] Result<std::string> resolveCallerDraftRepository(std::string_view words, std::string_view assignment,
                                                               const WorkCaller& caller, std::string_view what);

// Why no repository could be worked out for work assigned to the agent.
std::string missingRepositorySentence(std::string_view assignment, const workbridge::RepositoryIndex& index);

// Where a reroute lands.
struct reroutePlaced {
  std::string Name;                    // the lane, trimmed and lower-cased
  std::vector<std::string> Declaring;  // the repositories declaring it
  std::string Dest;                    // the destination repository id
  bool HereAtDest = false;             // the lane keeps its here-skill at Dest

  // Whether the lane is a built-in declared (or kept) at the destination;
  // false for any agent that is not a built-in.
  bool LaneDeclared() const;
};

// The placement and a refusal sentence (empty when placed). The task is
// read only for an agent the index knows and only without a destination.
std::pair<reroutePlaced, std::string> reroutePlacement(const Context& ctx, work::Store& store,
                                                       const WorkCaller& caller, std::string_view task,
                                                       std::string_view target, std::string_view dest);

// The offers with a rewritten reason when nothing is offered, and a tail
// for the offers text when something is; both untouched without work
// waiting elsewhere.
std::pair<work::Offers, std::string> whereWorkWaits(const WorkCaller& caller, work::Offers offers);

using ShortNameFunc = std::function<std::string(std::string_view id)>;

// "fenlow of app and lib", or "fenlow, declared nowhere".
std::string callerIdentitySentence(std::string_view agent, const std::vector<std::string>& homes,
                                   const ShortNameFunc& short_name);
// The repository's short name (and the workspaces holding it), or that
// none can be placed.
std::string standingSentence(std::string_view repository, const std::vector<std::string>& workspaces,
                             const ShortNameFunc& short_name);
// One line on ready work of the agent in a repository it is not offered.
std::string elsewhereSentence(std::string_view agent, const work::ElsewhereWork& entry,
                              const std::vector<std::string>& homes, const ShortNameFunc& short_name,
                              const std::vector<std::string>& lane_repositories,
                              const std::vector<std::string>& fence, const std::vector<std::string>& workspaces);

// "", "a", "a and b", "a, b and c".
std::string joinWords(const std::vector<std::string>& words);

}  // namespace kesh::worktool
