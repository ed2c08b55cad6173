#pragma once
// The repository scan: the repositories the owner works in (selected for
// writing, in a workspace, or declaring agents), one checkout picked for
// each, their agent maps observed for the repository_maps topic, the
// workspace evidence and extra folders, the onboarding pick facts and the
// owner's place set. Nothing here fails outward: what cannot be read is
// absorbed as the comments say.
//
// Lock order: the engine's scan mutex (ScanRepos holds it for the whole
// run), then the places state's workspaceWriteMu, then the main mutex,
// held only for short reads and stores. Functions ending in Locked expect
// the main mutex held; the helpers below ScanRepos are pure or read files
// and are safe for concurrent use.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/roster.h"
#include "base/error.h"
#include "base/time.h"
#include "places/helpers.h"
#include "places/state.h"

namespace kesh::onboard {
struct Selection;
}
namespace kesh::hooks {
class StandingPass;
}
namespace kesh::workspaces {
class Store;
}

namespace kesh::places {

inline constexpr std::string_view kPlacesUnknownLog =
    "repos: the owner's places are unknown until this reads, so nothing is hidden: ";

// The scan (see the header comment); runs ScanWork of the work bridge at
// its end.
void ScanRepos(engine::Engine& e, Time now);
// Drops the registry's loaded state, then ScanRepos.
void RescanRepos(engine::Engine& e, Time now);
// Reads the rail and the workspaces file into the engine, nothing else.
void LoadPlaces(engine::Engine& e);

// The owner's places as repository keys; none while unknown.
std::optional<Keys> PlaceSetLocked(engine::Engine& e);
// A stamp of PlaceSetLocked: equal sets (or both unknown) give equal stamps.
uint64_t PlaceSetStampLocked(engine::Engine& e);
// Whether a repository id is one of the owner's places; empty while the
// place set is unknown (callers then keep every repository). The test
// holds its own copy of the set.
std::function<bool(std::string_view)> PlacesLocked(engine::Engine& e);
// None when the rail is absent, the read failed, or the set is empty.
std::optional<Keys> PlaceSet(const std::vector<std::string>* rail, const workspaces::Store* store,
                             bool read_failed);

// The working folder of every session that has one, and the declaring file
// of every agent whose declaration names a repository folder.
struct RailInputs {
  std::vector<std::string> cwds;
  std::vector<std::string> declared;
};

struct RailRead {
  std::shared_ptr<const onboard::Selection> selection;  // never null
  std::vector<std::string> roots;                       // sorted
  std::optional<Error> err;
};
// The selection (empty when unreadable), the sorted rail roots and the
// selection's and declarations' errors joined. pass memoises checkouts and
// declared names for the caller's run.
RailRead RailRoots(const std::string& state_dir, const std::vector<std::string>& declared,
                   hooks::StandingPass& pass);

using NamesOfFn = std::function<Result<std::vector<std::string>>(const std::string& path)>;
using MainCheckoutFn = std::function<std::string(const std::string& path)>;
struct KnownRead {
  std::vector<std::string> folders;  // sorted
  std::optional<Error> err;          // the first
};
KnownRead KnownRepositoriesRead(const onboard::Selection& selection,
                                const std::vector<std::string>& declared, const NamesOfFn& names,
                                const MainCheckoutFn& main_checkout,
                                const std::vector<std::string>& also);
std::vector<std::string> ScanRoots(const std::vector<std::string>& cwds,
                                   const std::vector<std::string>& selected,
                                   const std::vector<std::string>& declared);
// Empty when nothing is declined.
std::function<bool(std::string_view)> DeclinedRoots(const onboard::Selection& selection);
// The same file name in the main checkout's folder; path unchanged without
// a function or for an empty path.
std::string DeclaringFile(const std::string& path, const MainCheckoutFn& main_checkout);
// The file's folder, or its parent when the folder is ".kesh"; empty for a
// blank path or a result of "." or "/".
std::string RepoOfDeclaration(std::string_view path);

struct CheckoutCandidate {
  std::string root;
  std::string path;
};
struct RepoIdentity {
  agentmap::RepositoryRef ref;
  std::vector<CheckoutCandidate> candidates;
};
struct Grouped {
  std::vector<std::string> order;
  std::map<std::string, RepoIdentity> byID;
};
using RefForFn = std::function<agentmap::RepositoryRef(const std::string&)>;
Grouped GroupByRepository(const std::vector<std::string>& roots,
                          const RefForFn& ref_for = agentmap::RepoRefFor);

struct CheckoutPreference {
  std::set<std::string> selected;
  std::set<std::string> declared;
};
CheckoutPreference CheckoutEvidence(const std::vector<std::string>& selected,
                                    const std::vector<std::string>& declared);
// The owner's chosen checkout when it is still a folder, then a selected
// root's, then a declarations checkout's, then the first by byte order.
std::string PickCheckout(const std::string& chosen, std::vector<CheckoutCandidate> candidates,
                         const CheckoutPreference& pref);

using IDOfFn = std::function<std::string(const std::string&)>;
std::map<std::string, PickFact> PickFactsFor(const std::vector<std::string>& paths,
                                             const IDOfFn& id_of);

// Registers the "scan", "maps", "folders", "places", "picks" and
// "onboard_places" memo keys.
void InstallReposMemoKeys(engine::Engine& e);

}  // namespace kesh::places
