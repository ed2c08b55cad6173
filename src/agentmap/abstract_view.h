#pragma once
// The stored reading of a map into roles and flows, turned into what the
// app's map view draws: regions of member agents, flows with their tiers,
// role flows, a legend of counts, and every citation with the hash recorded
// when the reading was made. Pure functions of their arguments.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/records.h"
#include "wire/topics_maps.h"

namespace kesh::agentmap {

using citedHashes = std::map<std::string, std::string>;

// The reading to show, or none unless the record holds an abstraction made
// from the facts of this very map (equal, non-empty revisions).
[[nodiscard]] std::optional<wire::RepositoryMapAbstraction> AbstractionFor(
    const std::optional<StoredAbstract>& stored, const std::optional<Map>& map);

// Spine roles, then the other roles, then "unclassified" when anything
// needs it.
std::vector<std::string> regionOrder(const Abstract& a);
std::vector<wire::RepositoryMapRegion> regionsOf(const Abstract& a, const Map& map,
                                                 const std::vector<std::string>& order,
                                                 const citedHashes& hashes);
std::vector<wire::RepositoryMapFlow> flowsOf(const Abstract& a, const citedHashes& hashes);
std::vector<wire::RepositoryMapUnresolved> unresolvedOf(const Abstract& a,
                                                        const citedHashes& hashes);
std::vector<wire::RepositoryMapContradiction> contradictionsOf(const Abstract& a,
                                                               const citedHashes& hashes);
wire::RepositoryMapLegend legendOf(const Abstract& a, const Map& map,
                                   const wire::RepositoryMapReading& reading,
                                   const std::function<std::string(std::string_view)>& roleOf);
std::vector<wire::RepositoryMapSource> sourcesOf(const std::vector<AbstractSource>& list,
                                                 const citedHashes& hashes);

}  // namespace kesh::agentmap
