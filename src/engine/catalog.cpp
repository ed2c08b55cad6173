/*
 * Checks the features' declarations and flattens them once into lookup tables. Make lets a list
 * through to the constructor only after Check accepts it, and Derive relies on that: its index
 * lookups throw on a topic no unit builds. The tables hold views and pointers into features_, so
 * that vector must not change once Derive has run. After construction the accessors only read, and
 * the calls that take an engine walk the features in order, skipping hooks that are not set.
 */
#include "engine/catalog.h"

#include <algorithm>
#include <set>

#include "engine/marks/marks.h"

namespace kesh::engine {
namespace {

// Keeps the order of first appearance, which the edge and question lists depend on.
void AddTopicOnce(TopicList& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Shared empty values, so that a lookup returning a reference has something to return on a miss.
const TopicList kNoTopics;
const UnitBuilder kNoBuilder;

// Works in two passes: the first collects the topics of every feature, so the second can accept an
// edge, mark or memo input that names a topic of a feature later in the list. The first failure
// found is returned.
Status Check(const std::vector<Feature>& features) {
  std::set<std::string, std::less<>> built;
  std::set<std::string, std::less<>> memo;
  std::set<std::string, std::less<>> kinds;
  for (const Feature& f : features) {
    if (f.name.empty()) return Fail(Code::kInvalidArgument, "engine: a feature has no name");
    for (const UnitDecl& u : f.units) {
      if (u.topics.empty())
        return Fail(Code::kInvalidArgument, "engine: feature " + f.name + ": a unit has no topic");
      for (const std::string& t : u.topics) {
        // The insert is itself the test: it fails for a topic already seen, be it in this unit,
        // another unit or another feature. An empty topic name is refused with the same message.
        if (t.empty() || !built.insert(t).second)
          return Fail(Code::kInvalidArgument,
                      "engine: feature " + f.name + ": topic \"" + t + "\" is built twice");
      }
    }
  }
  auto known = [&](const Feature& f, const std::string& t) -> Status {
    if (built.contains(t)) return Ok();
    return Fail(Code::kInvalidArgument,
                "engine: feature " + f.name + ": no unit builds topic \"" + t + "\"");
  };
  for (const Feature& f : features) {
    std::set<std::string_view> own;
    for (const UnitDecl& u : f.units) {
      own.insert(u.topics.begin(), u.topics.end());
      // Reads and questions must name topics of this very unit; a topic from another unit of the
      // same feature is refused too.
      for (const auto* list : {&u.reads.work_repos, &u.reads.index, &u.reads.samples,
                               &u.reads.gathered, &u.questions}) {
        for (const std::string& t : *list) {
          if (std::find(u.topics.begin(), u.topics.end(), t) == u.topics.end())
            return Fail(Code::kInvalidArgument, "engine: feature " + f.name +
                                                    ": a unit's reads name topic \"" + t +
                                                    "\", which it does not build");
        }
      }
    }
    for (const EdgeDecl& e : f.edges) {
      // An edge may leave only the feature's own topics but may reach any built topic, so a
      // feature cannot declare what another feature's move makes stale.
      for (const std::string& t : e.from) {
        if (!own.contains(t))
          return Fail(Code::kInvalidArgument, "engine: feature " + f.name +
                                                  ": an edge leaves topic \"" + t +
                                                  "\", which the feature does not build");
      }
      for (const std::string& t : e.to) KESH_TRY(known(f, t));
    }
    for (const MarkRule& r : f.marks)
      for (const MarkTarget& t : r.targets) KESH_TRY(known(f, t.topic));
    for (const std::string& k : f.journal_kinds) {
      size_t dot = k.find('.');
      // The kind needs text on both sides of its first dot: ".taken" fails at dot 0, and "lease."
      // fails because the dot at 5 is the last of 6 characters. A kind that GroupOf already
      // places, or that an earlier declaration took, is refused as well.
      if (dot == std::string::npos || dot == 0 || dot + 1 == k.size() ||
          GroupOf(k.substr(0, dot), k).ok || !kinds.insert(k).second)
        return Fail(Code::kInvalidArgument, "engine: feature " + f.name + ": journal kind \"" +
                                                k + "\" is no store's new kind");
    }
    for (const MemoDecl& m : f.memo) {
      if (m.name.empty() || !memo.insert(m.name).second)
        return Fail(Code::kInvalidArgument, "engine: feature " + f.name + ": memo input \"" +
                                                m.name + "\" is declared twice");
      for (const std::string& t : m.topics) KESH_TRY(known(f, t));
    }
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<const Catalog>> Catalog::Make(std::vector<Feature> features) {
  KESH_TRY(Check(features));
  // Plain new, because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<const Catalog>(new Catalog(std::move(features)));
}

std::shared_ptr<const Catalog> Catalog::Empty() {
  // Skips Check, as there are no features to refuse. All callers share this one instance.
  static const std::shared_ptr<const Catalog> empty(new Catalog({}));
  return empty;
}

// The features are moved into the member first, so the pointers Derive takes point at the
// catalog's own copies.
Catalog::Catalog(std::vector<Feature> features) : features_(std::move(features)) { Derive(); }

// The order of the steps matters: topic indexes come before any sorting, reader lists before the
// edges that copy them, and all edges before derived_from_.
void Catalog::Derive() {
  for (std::string_view t : TopicNames()) {
    topic_index_.emplace(t, topics_.size());
    topics_.push_back(t);
  }
  for (const Feature& f : features_) {
    for (const UnitDecl& u : f.units) {
      TopicList unit;
      for (const std::string& t : u.topics) {
        unit.push_back(t);
        // units_.size() is this unit's index, because the unit is pushed only after its topics.
        // decls_ grows in step, so one index serves both vectors.
        unit_of_.emplace(t, units_.size());
        // A contract topic already has its index and is not added again. With the contract's 22
        // topics at 0 to 21, the first topic beyond them gets 22.
        if (topic_index_.emplace(t, topics_.size()).second) topics_.push_back(t);
      }
      units_.push_back(std::move(unit));
      decls_.push_back(&u);
      for (const std::string& src : u.by_record_from) by_record_from_.insert(src);
      if (u.interactive) lane_.insert(u.topics.begin(), u.topics.end());
      if (u.ingest) ingest_.insert(u.topics.begin(), u.topics.end());
      if (u.after_reconcile) after_reconcile_.insert(u.topics.begin(), u.topics.end());
      if (u.change_key)
        for (const std::string& t : u.topics) change_keys_.emplace(t, &u.change_key);
      if (u.key_digest.digest)
        for (const std::string& t : u.topics) key_digests_.emplace(t, &u.key_digest);
      for (const std::string& t : u.questions) AddTopicOnce(question_topics_, t);
      if (u.heartbeat)
        for (const std::string& t : u.topics) AddTopicOnce(heartbeat_topics_, t);
    }
  }

  // The readers in topic order, whatever order the units come in.
  auto readers = [&](std::vector<std::string> TopicReads::*list) {
    TopicList out;
    for (const Feature& f : features_)
      for (const UnitDecl& u : f.units)
        for (const std::string& t : u.reads.*list) AddTopicOnce(out, t);
    // The lookups cannot miss: Check limits reads to topics the unit builds, and those were
    // indexed above.
    std::sort(out.begin(), out.end(), [&](std::string_view a, std::string_view b) {
      return topic_index_.at(a) < topic_index_.at(b);
    });
    return out;
  };
  // Must be filled before the edges below, which copy this list.
  row_repo_readers_ = readers(&TopicReads::work_repos);
  index_readers_ = readers(&TopicReads::index);
  sample_readers_ = readers(&TopicReads::samples);
  gather_readers_ = readers(&TopicReads::gathered);

  for (const Feature& f : features_) {
    for (const EdgeDecl& d : f.edges) {
      TopicEdge e;
      e.from.assign(d.from.begin(), d.from.end());
      // The readers go in first and the declared targets after them; a target that is also a
      // reader is not repeated.
      if (d.to_work_repo_readers) e.to = row_repo_readers_;
      for (const std::string& t : d.to) AddTopicOnce(e.to, t);
      e.fields.assign(d.fields.begin(), d.fields.end());
      edges_.push_back(std::move(e));
    }
  }
  // Followed only through DerivedFrom: it has no fields.
  if (!row_repo_readers_.empty()) edges_.push_back({{kInputWorkRepos}, row_repo_readers_, {}});
  // Merges the edges by source: a to x and y, then a to y and z, gives x, y, z for a.
  for (const TopicEdge& e : edges_)
    for (std::string_view src : e.from)
      for (std::string_view t : e.to) AddTopicOnce(derived_from_[src], t);

  for (const Feature& f : features_) {
    journal_kinds_.insert(f.journal_kinds.begin(), f.journal_kinds.end());
    for (const MarkRule& r : f.marks) {
      for (const std::string& g : r.groups) {
        if (r.index) index_groups_.insert(g);
        if (r.gates) gate_groups_.insert(g);
        for (const std::string& in : r.inputs) AddTopicOnce(group_inputs_[g], in);
        // Creates the entry even for a rule without targets, which is how TargetsOf tells a
        // declared group from an unknown one. Rules naming the same group add to one list.
        std::vector<TopicTarget>& to = marks_[g];
        for (const MarkTarget& t : r.targets) {
          TopicTarget tt{t.topic, t.by};
          if (std::find(to.begin(), to.end(), tt) == to.end()) to.push_back(tt);
        }
      }
    }
  }
  // Groups in a fixed order, so the derived indexes never depend on a hash
  // map's walk.
  std::vector<std::string_view> groups;
  for (const auto& [g, _] : marks_) groups.push_back(g);
  std::sort(groups.begin(), groups.end());
  for (std::string_view g : groups) {
    // Several groups can belong to one store, so their targets are merged here; a topic reached
    // through more than one group is listed once.
    TopicList& list = store_topics_[StoreOfGroup(g)];
    for (const TopicTarget& t : marks_.at(g)) AddTopicOnce(list, t.topic);
  }
  std::vector<std::string_view> fed;
  for (const auto& [g, _] : group_inputs_) fed.push_back(g);
  std::sort(fed.begin(), fed.end());
  // Inputs stay in the order of this walk; only the store topics are sorted by topic index
  // afterwards.
  for (std::string_view g : fed) {
    TopicList& list = store_inputs_[StoreOfGroup(g)];
    for (std::string_view in : group_inputs_.at(g)) AddTopicOnce(list, in);
  }
  for (auto& [_, list] : store_topics_) {
    std::stable_sort(list.begin(), list.end(), [&](std::string_view a, std::string_view b) {
      return topic_index_.at(a) < topic_index_.at(b);
    });
  }

  for (const Feature& f : features_) {
    for (const MemoDecl& m : f.memo) {
      MemoInput in{m.name, {}, m.kind, &m.stamp, m.settles_later};
      for (const std::string& t : m.topics) in.topics.push_back(t);
      // The topics must be copied before `in` is moved away on the next line.
      memo_topics_[m.name] = in.topics;
      memo_.push_back(std::move(in));
    }
  }
}

const KeyDigest* Catalog::KeyDigestOf(std::string_view topic) const {
  auto it = key_digests_.find(topic);
  return it == key_digests_.end() ? nullptr : it->second;
}

const ChangeKeyFn* Catalog::ChangeKeyFnOf(std::string_view topic) const {
  auto it = change_keys_.find(topic);
  return it == change_keys_.end() ? nullptr : it->second;
}

// 0 is also the first unit's index, so the result alone does not show that a topic is built.
size_t Catalog::UnitOf(std::string_view topic) const {
  auto it = unit_of_.find(topic);
  return it == unit_of_.end() ? 0 : it->second;
}

// A unit building "runs" and "flowcharts" gives "build runs+flowcharts".
std::string Catalog::SiteName(size_t unit) const {
  if (unit >= units_.size()) return "";
  std::string out = "build ";
  for (size_t i = 0; i < units_[unit].size(); ++i) {
    if (i) out += "+";
    out += units_[unit][i];
  }
  return out;
}

// The result can be an empty function, for an unknown unit or one without a builder, so test it
// before calling.
const UnitBuilder& Catalog::BuilderOf(size_t unit) const {
  return unit < decls_.size() ? decls_[unit]->build : kNoBuilder;
}

passes::PassList Catalog::PassesOf(Engine& engine) const {
  passes::PassList out;
  for (const Feature& f : features_) {
    if (!f.passes) continue;
    // Each call asks the feature for a fresh list, whose entries can therefore be moved out.
    for (passes::Pass& p : f.passes(engine)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<verbs::Entry> Catalog::VerbsOf(Engine& engine) const {
  std::vector<verbs::Entry> out;
  for (const Feature& f : features_) {
    if (!f.verbs) continue;
    for (verbs::Entry& e : f.verbs(engine)) out.push_back(std::move(e));
  }
  return out;
}

void Catalog::InstallFeatures(Engine& engine, bool daemon) const {
  for (const Feature& f : features_) {
    if (f.install) f.install(engine, daemon);
  }
}

void Catalog::ServeFeatures(Engine& engine) const {
  for (const Feature& f : features_) {
    if (f.serve) f.serve(engine);
  }
}

// Stops in the same order as install and serve, not in reverse, so a feature's stop runs before
// those of the features after it.
void Catalog::StopFeatures(Engine& engine) const {
  for (const Feature& f : features_) {
    if (f.stop) f.stop(engine);
  }
}

// The answer comes from the target's unit, so topics built together share it. A target no unit
// builds gives false.
bool Catalog::MarksByRecord(std::string_view source, std::string_view target) const {
  auto it = unit_of_.find(target);
  if (it == unit_of_.end()) return false;
  const std::vector<std::string>& from = decls_[it->second]->by_record_from;
  return std::find(from.begin(), from.end(), source) != from.end();
}

const TopicList& Catalog::DerivedFromOf(std::string_view source) const {
  auto it = derived_from_.find(source);
  return it == derived_from_.end() ? kNoTopics : it->second;
}

// Declared per unit as well; for a topic no unit builds, no group is ignored.
bool Catalog::EnrichIgnores(std::string_view topic, std::string_view group) const {
  auto it = unit_of_.find(topic);
  if (it == unit_of_.end()) return false;
  const std::vector<std::string>& groups = decls_[it->second]->enrich_ignores;
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The pointer leads into memo_, which does not grow after Derive, so it holds as long as the
// catalog.
const MemoInput* Catalog::MemoInputOf(std::string_view name) const {
  for (const MemoInput& in : memo_)
    if (in.name == name) return &in;
  return nullptr;
}

const std::vector<TopicTarget>* Catalog::TargetsOf(std::string_view group) const {
  auto it = marks_.find(group);
  return it == marks_.end() ? nullptr : &it->second;
}

// An unknown store gives the shared empty list, the same answer as a store whose groups reach no
// topic.
const TopicList& Catalog::StoreTopicsOf(std::string_view store) const {
  auto it = store_topics_.find(store);
  return it == store_topics_.end() ? kNoTopics : it->second;
}

// A feature that declares only columns, and no table, is included too.
std::vector<registry::FamilySchema> FamilyTablesOf(const Catalog& catalog) {
  std::vector<registry::FamilySchema> out;
  for (const Feature& f : catalog.Features())
    if (!f.tables.tables.empty() || !f.tables.columns.empty()) out.push_back(f.tables);
  return out;
}

}  // namespace kesh::engine
