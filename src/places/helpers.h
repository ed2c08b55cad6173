#pragma once
// Small functions over repository ids, keys and checkout folders shared by
// the row repositories, the where-index and the views above them. Pure
// functions of their arguments, safe for concurrent use.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::places {

// One team of the signed-in person: its repositories are canonical ids.
struct WorkspaceTeamDef {
  std::string ID;
  std::string Name;
  std::vector<std::string> Repositories;
  bool operator==(const WorkspaceTeamDef&) const = default;
};

// A checkout folder of a repository on this machine, and how it is shown.
struct Checkout {
  std::string ID;
  std::string Path;
};
struct Folder {
  std::string ID;
  std::string Display;
};

// One repository map as the folders see it: the repository and its
// checkout path (empty when the map has none).
struct MapCheckout {
  std::string RepositoryID;
  std::string Path;
};

using Keys = std::set<std::string, std::less<>>;
using TeamOf = std::map<std::string, std::string, std::less<>>;
using Checkouts = std::map<std::string, Checkout, std::less<>>;  // by repository key

// The key is not empty, not here, and some team (named or not) lists it.
bool TeammateNotHere(std::string_view id, const TeamOf& team_of, const Keys& here);
// The trimmed name the function gives, else the id.
std::string SetupRepositoryName(std::string_view id,
                                const std::function<std::string(std::string_view)>& name);
// The set of the ids' non-empty keys.
Keys KeySet(const std::vector<std::string>& ids);
// "1 " + singular for exactly 1, else the count and the plural.
std::string CountWord(long long n, std::string_view singular, std::string_view plural);
// A team's repository as an id: "remote:" in front unless it already names
// its kind; blank stays blank.
std::string CanonicalRemoteID(std::string_view value);
// Whether a repository is scratch work, given the folders sessions worked
// in it on this machine (none known: judged by the id's own path).
bool ScratchRepository(std::string_view id, const std::vector<std::string>& folders);

Checkouts FolderCheckouts(const std::vector<MapCheckout>& maps, const Checkouts& extra);
Keys FolderKeys(const std::vector<MapCheckout>& maps, const Checkouts& extra);
std::map<std::string, Folder, std::less<>> FolderDisplays(const std::vector<MapCheckout>& maps,
                                                          const Checkouts& extra,
                                                          const std::vector<std::string>& homes);
// The path as shown with the first home spelling that applies as "~".
std::string ShowWithHome(std::string_view path, const std::vector<std::string>& homes);
// The first path per non-empty key of the repository the function gives.
Checkouts MemberFolders(const std::vector<std::string>& paths,
                        const std::function<std::string(const std::string&)>& repository_of);

}  // namespace kesh::places
