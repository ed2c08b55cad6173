/*
 * Collects marks into one entry per topic and lists the result for the maintainer. Add spreads a
 * mark over the topics that the catalog names for its group, Merge joins entries from another set,
 * and List reads them out. Whole is sticky: once an entry is whole its ids are cleared and later
 * ids are ignored, while its sequences go on rising.
 */
#include "engine/marks/topic_set.h"

#include <algorithm>

#include "engine/catalog.h"
#include "engine/tables.h"

namespace kesh::engine {

// Keeps the maximum, so marks may arrive in any order: 7 after 9 leaves 9.
void TopicEntry::RaiseSeq(std::string_view store, int64_t seq) {
  auto it = seqs.find(store);
  if (it == seqs.end())
    seqs.emplace(std::string(store), seq);
  else
    it->second = std::max(it->second, seq);
}

const TopicEntry* TopicSet::Find(std::string_view topic) const {
  auto it = entries_.find(std::string(topic));
  return it == entries_.end() ? nullptr : &it->second;
}

TopicEntry& TopicSet::Entry(std::string_view topic) { return entries_[std::string(topic)]; }

void TopicSet::Add(const Mark& m, const Catalog& catalog) {
  const std::vector<TopicTarget>* targets = catalog.TargetsOf(m.Group);
  if (m.Whole || targets == nullptr) {
    for (std::string_view topic : catalog.StoreTopicsOf(m.Store)) {
      TopicEntry& e = Entry(topic);
      e.RaiseSeq(m.Store, m.Seq);
      e.MakeWhole();
    }
    return;
  }
  for (const TopicTarget& t : *targets) {
    TopicEntry& e = Entry(t.topic);
    e.RaiseSeq(m.Store, m.Seq);
    // No kind on the target or no entities on the mark means that the changed records cannot be
    // named, so the topic is refreshed whole.
    if (t.by.empty() || m.Entities.empty()) {
      e.MakeWhole();
    } else if (!e.whole) {
      auto& ids = e.ids[std::string(t.by)];
      ids.insert(m.Entities.begin(), m.Entities.end());
    }
  }
}

void TopicSet::Merge(std::string_view topic, const TopicEntry& o) {
  auto it = entries_.find(std::string(topic));
  if (it == entries_.end()) {
    entries_.emplace(std::string(topic), o);
    return;
  }
  TopicEntry& e = it->second;
  for (const auto& [store, seq] : o.seqs) e.RaiseSeq(store, seq);
  if (o.whole) {
    e.MakeWhole();
  } else if (!e.whole) {
    for (const auto& [kind, ids] : o.ids) e.ids[kind].insert(ids.begin(), ids.end());
  }
  // Clocks are merged even for a whole entry; for an id in both entries the later instant stays.
  for (const auto& [id, at] : o.clock) {
    auto c = e.clock.find(id);
    if (c == e.clock.end())
      e.clock.emplace(id, at);
    else if (at > c->second)
      c->second = at;
  }
}

std::vector<TopicMark> TopicSet::List(const Catalog& catalog) const {
  std::vector<TopicMark> out;
  auto fill = [](TopicMark m, const TopicEntry& e) {
    m.Seqs = e.seqs;
    if (!e.clock.empty()) {
      m.ClockByID = e.clock;
      for (const auto& [_, at] : e.clock) m.Clock = std::max(m.Clock, at);
    }
    return m;
  };
  // The entries sit in an unordered map, so walking the catalog's topics gives a stable order. A
  // topic that the catalog does not list is left out.
  for (std::string_view topic : catalog.Topics()) {
    const TopicEntry* e = Find(topic);
    if (e == nullptr) continue;
    if (e->whole) {
      out.push_back(fill(TopicMark{.Topic = std::string(topic), .Whole = true}, *e));
      continue;
    }
    // Each kind's mark carries the sequences and clocks of the full entry, not just those of its
    // own kind.
    for (const auto& [kind, ids] : e->ids) {
      TopicMark m{.Topic = std::string(topic), .By = kind};
      m.IDs.assign(ids.begin(), ids.end());
      out.push_back(fill(std::move(m), *e));
    }
  }
  return out;
}

}  // namespace kesh::engine
