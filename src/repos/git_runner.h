#pragma once
// The one way this component asks git a question: a replaceable runner of
// a folder and git's arguments that bounds every call by a deadline and
// ties it to the process's shutdown, so no git child outlives a stopping
// process. Every child runs "git -c core.fsmonitor=false -C <folder> …":
// the folders come from transcripts and hook payloads, and a repository's
// own settings must not start a program. Safe for concurrent use.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kesh::outputs {

using GitArgs = std::vector<std::string>;
// git's standard output, or the failure (an exit error carries git's
// standard error as gitenv::ExitError).
using GitFn = std::function<Result<std::string>(const std::string& folder, const GitArgs& args)>;

// The runner every git question of the component goes through; RunGit by
// default. Tests replace it.
GitFn& Git();

// How long RunGit lets git run: 3 s, or KESH_TEST_GIT_DEADLINE (a Go
// duration, read once) when set. SetGitDeadline overrides both (tests).
Duration GitDeadline();
void SetGitDeadline(Duration d);

// The default runner: supervise::kErrShutdown at once, starting nothing,
// once the process has begun to shut down; otherwise GitContext under a
// context that ends at GitDeadline() or when shutdown begins.
[[nodiscard]] Result<std::string> RunGit(const std::string& folder, const GitArgs& args);

// gitenv's cleaned environment plus GIT_OPTIONAL_LOCKS=0,
// GIT_TERMINAL_PROMPT=0 and LC_ALL=C.
std::vector<std::string> GitEnv();

// Runs git in folder under ctx (the child's group is killed when ctx ends).
// A failure after ctx ended is "<ctx error>: <git's error>" and wraps both.
[[nodiscard]] Result<std::string> GitContext(const Context& ctx, const std::string& folder,
                                             const GitArgs& args);

// The origin remote's address as configured, trimmed; empty on any failure.
std::string OriginProbe(const std::string& folder);

// The raw "git log -n <n> --format=%h%x00%B%x01" text (n below 1 is 0). git
// exiting with a failure status (not a deadline) answers empty text without
// error; a deadline or a failure to start is returned.
[[nodiscard]] Result<std::string> CommitTrailerProbe(const std::string& folder, int n);

}  // namespace kesh::outputs
