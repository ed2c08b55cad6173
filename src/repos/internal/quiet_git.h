#pragma once

// A read-only git question asked in a folder that may come from a transcript
// or a hook payload: no fsmonitor hook runs, no optional locks are taken, no
// prompt can appear, and the answer is in the C locale.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"

namespace kesh::outputs::internal {

inline gitenv::Command QuietGit(std::string folder, std::vector<std::string> args,
                                std::chrono::milliseconds deadline) {
  gitenv::Command cmd;
  cmd.argv = {"git", "-c", "core.fsmonitor=false"};
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = std::move(folder);
  cmd.env = gitenv::Env();
  cmd.env.push_back("GIT_OPTIONAL_LOCKS=0");
  cmd.env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.env.push_back("LC_ALL=C");
  cmd.deadline = deadline;
  return cmd;
}

// The trimmed output of a three-second question, or empty when git failed.
inline std::string QuietGitLine(std::string folder, std::vector<std::string> args) {
  Result<gitenv::Output> out =
      gitenv::RunLocal(QuietGit(std::move(folder), std::move(args), std::chrono::seconds(3)));
  if (!out) return {};
  return std::string(TrimSpace(out->out));
}

}  // namespace kesh::outputs::internal
