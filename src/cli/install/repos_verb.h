#pragma once
// `kesh repos`: the owner's write consent (repos.json). Lists the install's
// repository question with its ticks, plus what was seen since the install
// and what was written; `add` invites Kesh into one checkout and writes the
// contract block into its charters at once; `remove` withdraws the
// invitation and touches nothing in the repository. Also the two helpers
// that tick workspace members by the recorded answer, which the install's
// question uses too. One verb run per process.

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "onboard/candidate.h"
#include "onboard/selection.h"

namespace kesh::cli {

int RunRepos(const std::vector<std::string>& args);
int reposList(const std::string& state_dir, bool as_json, std::FILE* out, std::FILE* err);
int reposAdd(const std::string& state_dir, const std::string& path, std::FILE* out, std::FILE* err);
int reposRemove(const std::string& state_dir, const std::string& path, std::FILE* out, std::FILE* err);

// The canonical paths of the rows whose repository belongs to a workspace
// of workspaces.json (its added member folders included), and whether the
// file was loaded; nothing and false when it was not.
std::pair<std::set<std::string>, bool> workspaceMembersAmong(const std::string& state_dir,
                                                             const std::vector<onboard::Candidate>& rows);
// Each member row's tick becomes whether the selection allows writing to
// it; the others are kept.
onboard::Ticks preTickMembers(const std::vector<onboard::Candidate>& rows, onboard::Ticks ticks,
                              const std::set<std::string>& members, const onboard::Selection& selection);

}  // namespace kesh::cli
