#pragma once
// Workspace suggestions: groupings of repositories found in the owner's
// teams and in editor workspace files (".code-workspace", JSON with
// comments) beside and above the repository roots, with ids that stay the
// same while the source and the set of members do, and the test that drops
// those the owner dismissed or already keeps. Reads folders and files only;
// writes nothing. Safe for concurrent use (the resolving function must be).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "places/helpers.h"
#include "wire/workspace_rows.h"
#include "workspaces/store.h"

namespace kesh::places {

// A folder -> the repository id of the checkout that holds it; "" for none.
using ResolveIDFn = std::function<std::string(const std::string& folder)>;

struct SuggestionInputs {
  std::vector<WorkspaceTeamDef> Teams;
  std::map<std::string, std::string> Roots;  // repository id -> first root folder
  // The workspaces file's content, shared with the read cache; none reads
  // as an empty file.
  std::shared_ptr<const workspaces::Store> File;
  ResolveIDFn Resolve;     // none: no editor-file suggestions

  // A kept workspace holds exactly the ids' set of keys.
  bool HaveExactly(const std::vector<std::string>& ids) const;
};

std::vector<wire::WorkspaceSuggestion> WorkspaceEvidence(const SuggestionInputs& in);
std::vector<wire::WorkspaceSuggestion> TeamSuggestions(const SuggestionInputs& in);
std::vector<wire::WorkspaceSuggestion> EditorFileSuggestions(const SuggestionInputs& in);

// The editor workspace files directly in the folder, in listing order.
std::vector<std::string> EditorFilesIn(const std::string& folder);
// The repository ids the file's folders name, each key once.
std::vector<std::string> EditorFileMembers(const std::string& file, const ResolveIDFn& resolve);

// Comments out (then trailing commas), strings left whole.
std::string StripJSONC(std::string_view in);
std::string StripTrailingCommas(std::string_view in);

// "sg:" + evidence + ":" + 6 hex of the source + ":" + 4 hex of the set of
// member keys.
std::string SuggestionID(std::string_view evidence, std::string_view source,
                         const std::vector<std::string>& members);
// The first 3 bytes of the text's SHA-256 as lower-case hex.
std::string ShortHash(std::string_view text);
// The first id of each non-empty key, order kept.
std::vector<std::string> DedupeByKey(const std::vector<std::string>& ids);

// The suggestions neither dismissed nor already kept exactly.
std::vector<wire::WorkspaceSuggestion> StillWorthSuggesting(
    const std::vector<wire::WorkspaceSuggestion>& suggestions, const workspaces::Store& file);

struct WorkspaceScan {
  std::vector<wire::WorkspaceSuggestion> Suggestions;  // still worth showing
  std::vector<wire::WorkspaceSuggestion> Evidence;     // all found
  std::shared_ptr<const workspaces::Store> File;      // never null
  std::optional<Error> Err;  // the workspaces file's read error
};

// Reads the workspaces file (cached) and looks for suggestions over the
// roots. resolve empty: the engine's repository resolver.
WorkspaceScan ScanWorkspaces(const std::string& state_dir, const std::vector<std::string>& roots,
                             const std::vector<WorkspaceTeamDef>& teams,
                             const ResolveIDFn& resolve = {});

}  // namespace kesh::places
