#pragma once
// `kesh repos`: the owner's write consent (repos.json). Lists the install's
// repository question with its ticks, plus what was seen since the install
// and what was written; `add` invites Kesh into one checkout and writes the
// contract block into its charters at once; `remove` withdraws the
// invitation and touches nothing in the repository. One verb run per
// process.

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>


namespace kesh::cli {

int RunRepos(const std::vector<std::string>& args);
int reposList(const std::string& state_dir, bool as_json, std::FILE* out, std::FILE* err);
int reposAdd(const std::string& state_dir, const std::string& path, std::FILE* out, std::FILE* err);
int reposRemove(const std::string& state_dir, const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace kesh::cli
