#pragma once
// The engine core's tables derived from the features' declarations
// (engine/feature.h): the topics, the build units in declaration order,
// which journal group reaches which topics, which topics each store's
// groups reach, which topics a moved topic makes stale, the interactive
// lane, what the topics read, and the memo inputs. The contract's 22 topics always come
// first, in the contract's order; topics a feature declares beyond them
// follow in declaration order.
//
// Ownership: a Catalog owns the declarations it was made from; every view
// it hands out points into them and lives as long as the Catalog. Made
// once, then immutable: safe to read from any thread. Shared by the engine,
// its journal tail and the maintain pass through shared_ptr<const Catalog>.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/feature.h"
#include "engine/tables.h"

namespace kesh::engine {

// One memo input as the core reads it.
struct MemoInput {
  std::string_view name;
  TopicList topics;
  MemoKind kind;
  const FileStampFn* stamp = nullptr;  // never null for a file input
  bool settles_later = false;
};

struct TopicEdge {
  TopicList from;
  TopicList to;
  // Fields of the source's change key whose movement matters (EdgeDecl).
  // An edge with no fields is never followed by moved fields.
  TopicList fields;
};

class Catalog {
 public:
  // Fails with InvalidArgument, naming the feature, when a topic sits in
  // two units or a name is empty, a memo input is declared twice, a mark,
  // edge or memo input names a topic no unit builds, an edge leaves a topic
  // of another feature, or a unit's reads name a topic of another unit.
  [[nodiscard]] static Result<std::shared_ptr<const Catalog>> Make(std::vector<Feature> features);
  // No feature at all: the contract's topics, no unit, no mark.
  static std::shared_ptr<const Catalog> Empty();

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::vector<Feature>& Features() const { return features_; }

  // The contract's topics, then the declared ones beyond it.
  std::span<const std::string_view> Topics() const { return topics_; }
  bool IsTopic(std::string_view topic) const { return topic_index_.contains(topic); }

  // The units in declaration order; UnitOf gives a topic's unit, 0 for a
  // name that no unit builds.
  const std::vector<TopicList>& Units() const { return units_; }
  size_t UnitOf(std::string_view topic) const;
  // "build " followed by the unit's topics joined with "+"; empty for an
  // index that names no unit.
  std::string SiteName(size_t unit) const;
  // The unit's builder; empty when it has none.
  const UnitBuilder& BuilderOf(size_t unit) const;
  // The unit's whole declaration; unit must name one.
  const UnitDecl& DeclOf(size_t unit) const { return *decls_[unit]; }
  // The change key a unit declares for the topic; nullptr for none.
  const ChangeKeyFn* ChangeKeyFnOf(std::string_view topic) const;
  // The key digest a unit declares for the topic; nullptr for none.
  const KeyDigest* KeyDigestOf(std::string_view topic) const;

  // Group → targets. Nullptr for a group no feature declares, which is told
  // apart from a group declared with no targets.
  const std::unordered_map<std::string_view, std::vector<TopicTarget>>& Marks() const {
    return marks_;
  }
  const std::vector<TopicTarget>* TargetsOf(std::string_view group) const;
  // Store → every topic its groups reach (topics in order); the empty store
  // name holds the topics of the groups that belong to no store.
  const std::unordered_map<std::string_view, TopicList>& StoreTopics() const {
    return store_topics_;
  }
  const TopicList& StoreTopicsOf(std::string_view store) const;

  // Whether a move of source marks target record by record rather than
  // whole (target's unit reads source row by row).
  bool MarksByRecord(std::string_view source, std::string_view target) const;
  // The sources some unit reads row by row.
  const NameSet& RowsReadByBook() const { return by_record_from_; }

  // The edges in the order they are walked: feature order, each feature's
  // in its declaration order, then the derived input's edge to the topics
  // that read the work rows' repositories.
  const std::vector<TopicEdge>& Edges() const { return edges_; }
  // Source → the union of the targets of every edge that names it, in edge
  // order, each once; empty for a source no edge names.
  const std::unordered_map<std::string_view, TopicList>& DerivedFrom() const {
    return derived_from_;
  }
  const TopicList& DerivedFromOf(std::string_view source) const;

  // The topics the interactive lane rebuilds and publishes first.
  const NameSet& InteractiveLane() const { return lane_; }
  // The topics the ingestion pass rebuilds beside the lane's.
  const NameSet& IngestTopics() const { return ingest_; }
  // The topics a reconciliation that counted misses rebuilds.
  const NameSet& ReconcileTopics() const { return after_reconcile_; }
  // The topics that show the sessions' open questions, in feature order.
  const TopicList& QuestionTopics() const { return question_topics_; }
  // The topics that take heartbeats (UnitDecl::heartbeat), in unit order.
  const TopicList& HeartbeatTopics() const { return heartbeat_topics_; }
  // Topics named for what they read (TopicReads), in topic order.
  const TopicList& RowRepoReaders() const { return row_repo_readers_; }
  const TopicList& IndexReaders() const { return index_readers_; }
  const TopicList& SampleReaders() const { return sample_readers_; }
  const TopicList& GatherReaders() const { return gather_readers_; }

  // Whether the group is no input of the topic's enrichment sequences.
  bool EnrichIgnores(std::string_view topic, std::string_view group) const;
  // Every feature's journal kinds (Feature::journal_kinds).
  const NameSet& JournalKinds() const { return journal_kinds_; }
  // Groups whose marks advance their store's gate sequence.
  const NameSet& GateGroups() const { return gate_groups_; }
  // The groups of the transcript index.
  const NameSet& IndexGroups() const { return index_groups_; }
  // Group → the derived inputs it feeds; store → those of its groups.
  const std::unordered_map<std::string_view, TopicList>& GroupInputs() const {
    return group_inputs_;
  }
  const std::unordered_map<std::string_view, TopicList>& StoreInputs() const {
    return store_inputs_;
  }

  // The memo inputs in declaration order, and name → topics.
  const std::vector<MemoInput>& MemoInputs() const { return memo_; }
  const std::unordered_map<std::string_view, TopicList>& MemoTopicsOf() const {
    return memo_topics_;
  }
  // The memo input of that name; null when none is declared.
  const MemoInput* MemoInputOf(std::string_view name) const;

  // Every feature's timed passes over this engine, in feature order: the
  // daemon's main loop runs them beside its own.
  passes::PassList PassesOf(Engine& engine) const;
  // Every feature's socket verbs over this engine, in feature order.
  std::vector<verbs::Entry> VerbsOf(Engine& engine) const;
  // Runs every feature's install (engine/feature.h), in feature order.
  void InstallFeatures(Engine& engine, bool daemon) const;
  // Runs every feature's serve (engine/feature.h), in feature order.
  void ServeFeatures(Engine& engine) const;
  // Runs every feature's stop, in feature order.
  void StopFeatures(Engine& engine) const;

 private:
  explicit Catalog(std::vector<Feature> features);
  void Derive();

  std::vector<Feature> features_;
  std::vector<std::string_view> topics_;
  std::unordered_map<std::string_view, size_t> topic_index_;
  std::vector<TopicList> units_;
  std::vector<const UnitDecl*> decls_;
  std::unordered_map<std::string_view, size_t> unit_of_;
  std::unordered_map<std::string_view, std::vector<TopicTarget>> marks_;
  std::unordered_map<std::string_view, TopicList> store_topics_;
  NameSet by_record_from_;
  std::vector<TopicEdge> edges_;
  std::unordered_map<std::string_view, TopicList> derived_from_;
  NameSet lane_;
  NameSet ingest_, after_reconcile_;
  std::unordered_map<std::string_view, const ChangeKeyFn*> change_keys_;
  std::unordered_map<std::string_view, const KeyDigest*> key_digests_;
  TopicList question_topics_;
  TopicList heartbeat_topics_;
  TopicList row_repo_readers_, index_readers_, sample_readers_, gather_readers_;
  NameSet gate_groups_, index_groups_, journal_kinds_;
  std::unordered_map<std::string_view, TopicList> group_inputs_, store_inputs_;
  std::vector<MemoInput> memo_;
  std::unordered_map<std::string_view, TopicList> memo_topics_;
};

// The tables the catalog's features keep in registry.db, in feature order,
// for a registry handle's options (registry::RegistryOptions::families);
// features that keep none are left out.
std::vector<registry::FamilySchema> FamilyTablesOf(const Catalog& catalog);

}  // namespace kesh::engine
