#pragma once
// The contract's topic tables that belong to no one feature: the topics in
// the contract's order, the derived input the core gathers, and the stamps
// the memo reads. What each feature declares (its units, marks, edges,
// memo inputs and what its topics read) is derived into engine/catalog.h. Every table is a constant made once (on first use) and
// read without a lock from any thread; the derived indexes are built from
// the tables in a fixed order, so they never depend on a hash map's walk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kesh::engine {

using TopicList = std::vector<std::string_view>;
using NameSet = std::unordered_set<std::string_view>;

// The one derived input the tables name beside the 22 topics: the list of
// repositories that work rows read. It is no topic.
inline constexpr std::string_view kInputWorkRepos = "input:workRepos";

// The contract's topics in its order: the snapshot's (wire/snapshot.h).
std::span<const std::string_view> TopicNames();
// The topic's place in the contract's order; nullopt for no topic.
std::optional<size_t> TopicIndex(std::string_view topic);

struct TopicTarget {
  std::string_view topic;
  // "session", "agent" or "native_session"; empty: the whole topic.
  std::string_view by;
  bool operator==(const TopicTarget&) const = default;
};

// The registry categories whose rows are whole-store marks named after the
// kind.
const NameSet& RegistryWhole();

// The stamp of one text as the memo stamps hash values: FNV-1a 64 over the
// text's JSON encoding followed by a zero byte.
uint64_t HashOfText(std::string_view text);
// HashOfText("file:spool unsettled").
uint64_t SpoolUnsettled();
// A change key no topic's encoding equals: a zero byte and "unsent".
inline constexpr std::string_view kUnsentKey{"\0unsent", 7};

}  // namespace kesh::engine
