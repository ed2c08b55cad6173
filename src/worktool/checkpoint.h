#pragma once
// Where an agent's checkpoint file is: found in one of the repository's
// checkouts and proved committed exactly as it stands there (and pushed,
// for a task mirrored to a GitHub issue) before a handoff, reroute or
// question records it. Every refusal is one sentence naming the action to
// call again. Asks git everything, each child bounded on its own; holds no
// state besides the replaceable seams below, which tests set before use.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repos/worktrees.h"

namespace kesh::work {
class Store;
}  // namespace kesh::work

namespace kesh::worktool {

// Where a checkpoint was found: the checkout, its branch (empty when
// detached) and its HEAD commit shortened to 12 characters (empty when
// unknown).
struct checkpointRef {
  std::string Dir;
  std::string Branch;
  std::string SHA;
};

// locateCheckpoint in the caller's repository, then mirroredPushedCheck.
// verb: "handoff", "reroute" or "ask-human". The error's text is the
// action's reply.
[[nodiscard]] Result<checkpointRef> checkedCheckpoint(const Context& ctx, std::string_view verb,
                                                      work::Store& store, std::string_view task,
                                                      std::string_view worktree, std::string_view checkpoint);

// Finds the checkpoint (a path relative to the repository root, trimmed
// here) among the checkouts of repo (the caller's top level, may be empty),
// or in the named worktree alone.
[[nodiscard]] Result<checkpointRef> locateCheckpoint(const Context& ctx, std::string_view verb,
                                                     const std::string& repo, std::string_view worktree,
                                                     std::string_view checkpoint);

// For a store that mirrors GitHub issues: a task linked to an issue needs
// the checkpoint's commit on a remote branch of its checkout.
[[nodiscard]] Status mirroredPushedCheck(const Context& ctx, std::string_view verb, work::Store& store,
                                         std::string_view task, const checkpointRef& ref);

// The ask-human reply's sentence about the checkpoint; "" when none was given.
std::string askCheckpointText(std::string_view task, std::string_view checkpoint, bool answered_at_once,
                              const checkpointRef& ref);

// The top level of the repository holding the working folder; "" on any failure.
std::string callerRepo(const Context& ctx);

// `git -C folder args…` in the cleaned git environment with optional locks
// and prompts off, bounded by workGitBound on top of ctx: its standard
// output, or the child's own error (a non-zero exit carries gitenv::ExitError).
[[nodiscard]] Result<std::string> workGit(const Context& ctx, const std::string& folder,
                                          const std::vector<std::string>& args);

// Empty, or all zeros: empty; up to 12 characters: as it is; else its first 12.
std::string shortSHA(std::string_view sha);

// Trimmed; lexically cleaned; links resolved in its longest existing
// leading part, the rest kept as written.
std::string resolveLoose(std::string_view p);

// ---- Seams ----

struct checkpointBlobID {
  std::string id;
  bool found = false;
};
using CheckpointBlobFn =
    std::function<Result<checkpointBlobID>(const Context& ctx, const std::string& folder, const std::string& rev)>;
// rev-parse -q --verify of rev: found with its id; exit 1 not found; else the error.
CheckpointBlobFn& checkpointBlob();
// The worktrees of a folder's repository; WorktreesContext by default.
outputs::ListWorktreesFn& listWorktrees();
// The folder the caller stands in; this process's working folder by default.
std::function<std::string()>& checkpointWorkingFolder();
// How long one git child may run; 5 s.
std::chrono::milliseconds& workGitBound();

}  // namespace kesh::worktool
