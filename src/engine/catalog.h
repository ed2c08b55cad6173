#pragma once
// The engine core's tables derived from the features' declarations
// (engine/feature.h): the topics, the build units in declaration order,
// which journal group reaches which topics, which topics each store's
// groups reach, and the memo inputs. The contract's 22 topics always come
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

class Catalog {
 public:
  // Fails with InvalidArgument, naming the feature, when a topic sits in
  // two units or a name is empty, a memo input is declared twice, or a mark
  // or memo input names a topic no unit builds.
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
  std::vector<MemoInput> memo_;
  std::unordered_map<std::string_view, TopicList> memo_topics_;
};

}  // namespace kesh::engine
