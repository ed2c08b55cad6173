#pragma once
// The topic publishing tables: which journal mark group reaches which topics
// and through which entities, which topics a moved topic makes stale, which
// memos and files stand behind which topics, which topics are built
// together and in what order, and the small sets the publisher reads. Every
// table is a constant made once (on first use) and read without a lock from
// any thread; the derived indexes are built from the tables in a fixed
// order, so they never depend on a hash map's walk.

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

// The 22 topics in the contract's order.
std::span<const std::string_view> TopicNames();
// The topic's place in the contract's order; nullopt for no topic.
std::optional<size_t> TopicIndex(std::string_view topic);

struct TopicTarget {
  std::string_view topic;
  // "session", "agent" or "native_session"; empty: the whole topic.
  std::string_view by;
  bool operator==(const TopicTarget&) const = default;
};

// Group → targets (57 groups). Nullptr for a group the table lacks, which is
// told apart from a group listed with no targets.
const std::unordered_map<std::string_view, std::vector<TopicTarget>>& TopicMarks();
const std::vector<TopicTarget>* TargetsOf(std::string_view group);

// The registry categories whose rows are whole-store marks named after the
// kind.
const NameSet& RegistryWhole();
// Group → the derived inputs it feeds.
const std::unordered_map<std::string_view, TopicList>& GroupInputs();
// Store → every topic its groups reach (in the contract's order); store →
// the derived inputs of its groups. The empty store name holds the topics
// of the groups that belong to no store (the pid probe's).
const std::unordered_map<std::string_view, TopicList>& StoreTopics();
const TopicList& StoreTopicsOf(std::string_view store);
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

enum class MemoKind { kKey, kFile };
// One memo input: in-memory state (a key, read under the engine's main
// lock) or files on disk (a stamp, read only with a state folder) that the
// named topics are built from. Their values are computed by the memo
// stamps of the maintain pass.
struct MemoInput {
  std::string_view name;
  TopicList topics;
  MemoKind kind;
};
// The 27 memo inputs in order.
const std::vector<MemoInput>& MemoInputs();
const std::unordered_map<std::string_view, TopicList>& MemoTopicsOf();

// The 16 build units in order; UnitOf gives a topic's unit, 0 for a name
// that is no topic.
const std::vector<TopicList>& BuildUnits();
size_t UnitOf(std::string_view topic);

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
