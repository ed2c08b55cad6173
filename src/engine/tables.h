#pragma once
// The contract's topic tables that belong to no one feature: the topics in
// the contract's order, which topics a moved topic makes stale, the derived
// inputs the core gathers, and the small sets the publisher reads. What
// each feature declares (its units, marks and memo inputs) is derived into
// engine/catalog.h. Every table is a constant made once (on first use) and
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
// Group → the derived inputs it feeds.
const std::unordered_map<std::string_view, TopicList>& GroupInputs();
// Store → the derived inputs of its groups.
const std::unordered_map<std::string_view, TopicList>& StoreInputs();

struct TopicEdge {
  TopicList from;
  TopicList to;
  // Fields of the source's change key whose movement matters: "*" any,
  // "#rows" the set of records, "#team_plans_waiting" the team topic's
  // waiting plan steps. An edge with no fields is never followed by moved
  // fields.
  TopicList fields;
};
// The 32 edges, in the order they are walked.
const std::vector<TopicEdge>& DerivedTopicEdges();
// Source → the union of the targets of every edge that names it, in edge
// order, each once.
const std::unordered_map<std::string_view, TopicList>& DerivedFrom();
const TopicList& DerivedFromOf(std::string_view source);

// The 16 topics the interactive lane rebuilds and publishes first.
const NameSet& InteractiveLane();

// Topics named for what they read.
const TopicList& RowRepoReaders();
const TopicList& IndexReaders();
const TopicList& SampleReaders();
const TopicList& GatherReaders();

// Source topics whose derived marks on sessions and agents are partial.
const NameSet& RowsReadByBook();
// Topic → the groups that are not inputs of its enrichment.
const std::unordered_map<std::string_view, NameSet>& EnrichNotInputs();
bool EnrichIgnores(std::string_view topic, std::string_view group);
// Groups whose marks advance their store's gate sequence.
const NameSet& ScratchGateGroups();
// The registry groups of the transcript index.
const NameSet& IndexGroups();

// The stamp of one text as the memo stamps hash values: FNV-1a 64 over the
// text's JSON encoding followed by a zero byte.
uint64_t HashOfText(std::string_view text);
// HashOfText("file:spool unsettled").
uint64_t SpoolUnsettled();
// A change key no topic's encoding equals: a zero byte and "unsent".
inline constexpr std::string_view kUnsentKey{"\0unsent", 7};

}  // namespace kesh::engine
