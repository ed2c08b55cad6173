/*
 * Matches repository rows against the workspaces on disk, then lets the recorded selection
 * overrule those rows' ticks. The set built by the first function feeds the second. Both compare
 * canonical paths, so two spellings of one folder match.
 */
#include "cli/install/repos_members.h"

#include <optional>

#include "onboard/canonical.h"
#include "repos/checkout_resolver.h"
#include "workspaces/store.h"

namespace kesh::cli {

std::pair<std::set<std::string>, bool> workspaceMembersAmong(const std::string& state_dir,
                                                             const std::vector<onboard::Candidate>& rows) {
  Result<workspaces::Store> store = workspaces::Load(state_dir);
  if (!store) return {{}, false};
  std::vector<std::string> paths;
  for (const onboard::Candidate& c : rows) paths.push_back(onboard::Canonical(c.Path));
  const std::vector<std::string> members = store->MemberCheckouts(paths, [](const std::string& p) {
    std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(p);
    return ref ? ref->id : std::string();
  });
  std::set<std::string> out;
  for (const std::string& m : members) out.insert(onboard::Canonical(m));
  // An empty set with true means no row is a member; with false, membership is unknown.
  return {std::move(out), true};
}

onboard::Ticks preTickMembers(const std::vector<onboard::Candidate>& rows, onboard::Ticks ticks,
                              const std::set<std::string>& members, const onboard::Selection& selection) {
  // Rows and ticks pair up by index, so the loop stops at the shorter one.
  for (size_t i = 0; i < rows.size() && i < ticks.size(); ++i) {
    if (members.contains(onboard::Canonical(rows[i].Path))) ticks[i] = selection.IsWritable(rows[i].Path);
  }
  return ticks;
}

}  // namespace kesh::cli
