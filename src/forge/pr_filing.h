#pragma once

// Where a discovered pull request is filed, and storing one sighting of it:
// the discovery record, its forge answer, and the no-address creates it
// settles.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "forge/own_prs.h"
#include "forge/pr_discovery.h"
#include "forge/pr_retention.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// The canonical address itself when the discoveries table has it as a key;
// else the smallest key of the same canonical form; else empty.
std::string FiledUnder(std::string_view canonical, const Table<Ref<PRDiscovery>>& m);

// Canonical address -> the normal form of the first announced, then the
// first detected, reference to it, in their sorted orders. Built once per
// page rather than once per pull request.
struct FilingIndex {
  // Canonical address -> the filing key FiledUnder gives, when that differs.
  std::map<std::string, std::string, std::less<>> discoveries;
  std::map<std::string, std::string, std::less<>> announced;
  std::map<std::string, std::string, std::less<>> detected;
};
FilingIndex BuildFilingIndex(const State& s);

// The key to file a discovered pull request under: one other shelves
// already use for it when there is one. Empty when raw is no address.
std::string DiscoveryURL(const State& s, std::string_view raw, const FilingIndex* index = nullptr,
                         PRKeyLookup* answers = nullptr);

// Canonical address -> filing key, for asking about each pull request under
// the key it is filed under. Empty for a null state.
struct FiledKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};
using FiledKeys = std::unordered_map<std::string, std::string, FiledKeyHash, std::equal_to<>>;
FiledKeys FiledPRKeys(const State* s);

// Keys of the no-address creates this record settles: same repository and
// head, opened within a day, and the pull request created between a minute
// before the create and the request.
std::vector<std::string> MatchingNoURLCreates(const State& s, const PRDiscovery& d, Time request_at, Time now);

inline constexpr std::string_view kMintedByBranchDetail =
    "the forge named a matching branch pull request; this is not a creating-session receipt";

// What storing sightings shares across one page.
struct PutContext {
  OwnPRURLs* own = nullptr;           // made for the call when null
  const HandoffHeads* handed = nullptr;  // none given: see PutPRDiscovery
  ForgeRowDropper* dropper = nullptr;
  const FilingIndex* filing = nullptr;
  PRKeyLookup* answers = nullptr;
};

// Stores one sighting. With no handed function, a pull request already
// filed is never dropped as somebody else's; a new one is judged with
// NoHandoffs.
void PutPRDiscovery(State& s, const DiscoveredPR& item, Time request_at, Time now, PutContext ctx = {});

}  // namespace kesh::outputs
