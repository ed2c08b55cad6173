#pragma once
// `kesh mirror`: lists this machine's workspace mirror settings from
// workspaces.json, or asks the running daemon (the only writer of the
// setting) to mirror one workspace's tasks to a GitHub repository's issues
// or to stop. The verb never writes the file. One verb run per process.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "config/config.h"
#include "wire/commands/workspace.h"

namespace kesh::cli {

// The flags of kesh mirror: its parser's definitions, which the
// verb table lists.
struct MirrorFlags {
  std::string* store;
  std::string* target_flag;
};
MirrorFlags DefineMirrorFlags(FlagSet& flags);

int RunMirror(const std::vector<std::string>& args);
// Bound is the exchange's; tests shorten it.
int mirrorCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                  const config::Config& cfg, Duration bound = 25 * kSecond);
// Ok once the daemon carried the change out; else an error whose text is
// one sentence.
// Where the GitHub CLI the mirror runs through was found; "" when it is on
// no path Kesh looks in. Tests replace it.
std::function<std::string()>& mirrorGHFinder();
[[nodiscard]] Status mirrorRequest(const std::string& socket, const wire::WorkspaceRequest& req,
                                   Duration bound = 25 * kSecond);

}  // namespace kesh::cli
