#include "engine/catalog.h"

#include <algorithm>
#include <set>

#include "engine/marks.h"

namespace kesh::engine {
namespace {

void AddTopicOnce(TopicList& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

const TopicList kNoTopics;
const UnitBuilder kNoBuilder;

Status Check(const std::vector<Feature>& features) {
  std::set<std::string, std::less<>> built;
  std::set<std::string, std::less<>> memo;
  for (const Feature& f : features) {
    if (f.name.empty()) return Fail(Code::kInvalidArgument, "engine: a feature has no name");
    for (const UnitDecl& u : f.units) {
      if (u.topics.empty())
        return Fail(Code::kInvalidArgument, "engine: feature " + f.name + ": a unit has no topic");
      for (const std::string& t : u.topics) {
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
    for (const MarkRule& r : f.marks)
      for (const MarkTarget& t : r.targets) KESH_TRY(known(f, t.topic));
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
  return std::shared_ptr<const Catalog>(new Catalog(std::move(features)));
}

std::shared_ptr<const Catalog> Catalog::Empty() {
  static const std::shared_ptr<const Catalog> empty(new Catalog({}));
  return empty;
}

Catalog::Catalog(std::vector<Feature> features) : features_(std::move(features)) { Derive(); }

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
        unit_of_.emplace(t, units_.size());
        if (topic_index_.emplace(t, topics_.size()).second) topics_.push_back(t);
      }
      units_.push_back(std::move(unit));
      decls_.push_back(&u);
      for (const std::string& src : u.by_record_from) by_record_from_.insert(src);
    }
  }

  for (const Feature& f : features_) {
    for (const MarkRule& r : f.marks) {
      for (const std::string& g : r.groups) {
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
    TopicList& list = store_topics_[StoreOfGroup(g)];
    for (const TopicTarget& t : marks_.at(g)) AddTopicOnce(list, t.topic);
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
      memo_topics_[m.name] = in.topics;
      memo_.push_back(std::move(in));
    }
  }
}

size_t Catalog::UnitOf(std::string_view topic) const {
  auto it = unit_of_.find(topic);
  return it == unit_of_.end() ? 0 : it->second;
}

std::string Catalog::SiteName(size_t unit) const {
  if (unit >= units_.size()) return "";
  std::string out = "build ";
  for (size_t i = 0; i < units_[unit].size(); ++i) {
    if (i) out += "+";
    out += units_[unit][i];
  }
  return out;
}

const UnitBuilder& Catalog::BuilderOf(size_t unit) const {
  return unit < decls_.size() ? decls_[unit]->build : kNoBuilder;
}

passes::PassList Catalog::PassesOf(Engine& engine) const {
  passes::PassList out;
  for (const Feature& f : features_) {
    if (!f.passes) continue;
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

bool Catalog::MarksByRecord(std::string_view source, std::string_view target) const {
  auto it = unit_of_.find(target);
  if (it == unit_of_.end()) return false;
  const std::vector<std::string>& from = decls_[it->second]->by_record_from;
  return std::find(from.begin(), from.end(), source) != from.end();
}

const MemoInput* Catalog::MemoInputOf(std::string_view name) const {
  for (const MemoInput& in : memo_)
    if (in.name == name) return &in;
  return nullptr;
}

const std::vector<TopicTarget>* Catalog::TargetsOf(std::string_view group) const {
  auto it = marks_.find(group);
  return it == marks_.end() ? nullptr : &it->second;
}

const TopicList& Catalog::StoreTopicsOf(std::string_view store) const {
  auto it = store_topics_.find(store);
  return it == store_topics_.end() ? kNoTopics : it->second;
}

}  // namespace kesh::engine
