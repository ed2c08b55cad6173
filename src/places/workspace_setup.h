#pragma once
// The first-run set-up offer's groups: the repositories found on this
// machine partitioned by what the owner's teams and editor workspace files
// group together, the rest one by one, with names that never clash. Pure
// functions, safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/workspace_rows.h"

namespace kesh::places {

// One proposed group of the set-up offer.
struct SetupGroup {
  std::string Name;
  std::string Evidence;  // "team", "editor_file" or "single"
  std::vector<std::string> Repositories;
  std::string Source;  // the trimmed suggestion name; empty for "single"
  friend bool operator==(const SetupGroup&, const SetupGroup&) = default;
};

// One row of the unplaced list.
struct UnplacedRepository {
  std::string ID;
  std::string Name;
  int64_t Things = 0;
  friend bool operator==(const UnplacedRepository&, const UnplacedRepository&) = default;
};

using ShortNameFn = std::function<std::string(std::string_view id)>;

// Team suggestions first, then editor-file ones; a suggestion makes a group
// only with 2 or more untaken members of which one is found; the found ids
// left over become single groups. name may be empty.
std::vector<SetupGroup> PartitionSetup(const std::vector<std::string>& found,
                                       const std::vector<wire::WorkspaceSuggestion>& evidence,
                                       const ShortNameFn& name);

// Renames clashing groups (by folded name) to name + " 2", " 3", …, never
// to a name another group already has.
void UniqueSetupNames(std::vector<SetupGroup>& groups);

}  // namespace kesh::places
