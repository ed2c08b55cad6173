#pragma once
// The repository question, the install's first step: which repositories
// the system may write in, answered by a flag, by the owner in the list on
// the terminal, or, with neither, left unasked with the earlier answer
// standing. The outcome is recorded in repos.json under its lock.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/common/install_opts.h"
#include "cli/common/terminal.h"
#include "onboard/candidate.h"
#include "onboard/repo_list.h"
#include "onboard/selection.h"

namespace kesh::cli {

struct ReposStep {
  onboard::Selection selection;
  bool unanswered = false;
  int code = 0;  // 0 go on; 1 unreadable or unsaved; 2 a bad --repos path or the owner quit
};
ReposStep StepZeroRepos(const InstallOpts& opts);

// What the earlier answer was.
std::string ReposStandingLine(const onboard::Selection& selection);

// A folder holding an entry named ".git".
bool IsGitCheckout(const std::string& path);

using AskReposFn = std::function<onboard::Answer(const std::vector<onboard::Candidate>& all,
                                                 const onboard::Ticks& ticks,
                                                 const std::string& home, Time now, int in,
                                                 std::FILE* out)>;
AskReposFn& AskRepos();

}  // namespace kesh::cli
