#pragma once
// The repositories of the install's question and of `kesh repos` that are
// members of a workspace, ticked by the recorded answer. Plain functions;
// the first reads workspaces.json of the state folder.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "onboard/candidate.h"
#include "onboard/selection.h"

namespace kesh::cli {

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
