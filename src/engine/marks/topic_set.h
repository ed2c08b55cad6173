#pragma once
// Topic sets and topic clocks: the form in which outstanding marks reach the
// maintainer (per topic: the store sequences that reached it, whether it is
// stale as a whole, else which records changed by kind), and the per-topic
// instants at which a topic changes by the clock alone.
//
// Plain values with no lock of their own: the journal tail keeps its sets
// and stored clocks under its mutex (engine/marks/journal_tails.h); a set the
// maintainer took is its private copy.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/memory/key_times.h"
#include "base/time.h"
#include "engine/marks/marks.h"

namespace kesh::engine {

class Catalog;

// Store → the highest journal sequence.
using StoreSeqs = std::map<std::string, int64_t, std::less<>>;

struct TopicEntry {
  StoreSeqs seqs;
  bool whole = false;
  // Kind of record ("session", "agent", "native_session") → ids; empty
  // when whole.
  std::map<std::string, std::set<std::string>, std::less<>> ids;
  // The topic clocks that came due, by record id ("" is the whole topic).
  std::map<std::string, Time, std::less<>> clock;

  void MakeWhole() {
    whole = true;
    ids.clear();
  }
  void RaiseSeq(std::string_view store, int64_t seq);
};

// The exported view of one entry, or of one kind of an entry.
struct TopicMark {
  std::string Topic;
  std::string By;  // empty for a whole mark
  std::vector<std::string> IDs;
  bool Whole = false;
  StoreSeqs Seqs;
  Time Clock{};  // the latest instant of the entry's clock; zero for none
  std::map<std::string, Time, std::less<>> ClockByID;  // empty when none

  bool operator==(const TopicMark&) const = default;
};

class TopicSet {
 public:
  // Folds one mark in: a whole mark, or one whose group the tables lack,
  // makes every topic of its store whole; else each target of the group
  // (whole when it names no kind or the mark no entity).
  void Add(const Mark& m, const Catalog& catalog);
  // Folds another entry into the topic's entry (or stores it).
  void Merge(std::string_view topic, const TopicEntry& o);
  // Topics in the catalog's order; a whole entry as one mark, else one mark
  // per kind of record in ascending order.
  std::vector<TopicMark> List(const Catalog& catalog) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const TopicEntry* Find(std::string_view topic) const;
  TopicEntry& Entry(std::string_view topic);
  const std::unordered_map<std::string, TopicEntry>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, TopicEntry> entries_;
};

// One topic of a clock plan, or a stored topic clock.
struct ClockTopic {
  // The next instant the whole topic changes; zero for none (stored: the
  // whole-topic deadline).
  Time at{};
  // A further whole-topic instant taken even when it is not in the future
  // (never stored).
  Time held{};
  std::string by;  // the kind of record of ids
  // Per-record instants; in a plan, a zero instant withdraws that record.
  KeyTimes ids;
  // Plan flags (never stored): all states every deadline of the topic;
  // merge states some records and the whole deadline; keep leaves a stored
  // whole deadline that already fell due in place.
  bool all = false;
  bool merge = false;
  bool keep = false;
};
using ClockPlan = std::unordered_map<std::string, ClockTopic>;

// One stored deadline, for inspection.
struct ClockDeadline {
  std::string Topic;
  std::string By;  // empty for the whole topic
  std::string ID;  // empty for the whole topic
  Time At{};
  bool operator==(const ClockDeadline&) const = default;
};

}  // namespace kesh::engine
