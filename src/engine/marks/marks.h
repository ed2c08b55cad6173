#pragma once
// Marks: one store write as the topic publisher sees it. A journal row names
// the categories one write touched and their entities; MarksFor turns the
// rows of one tail poll into marks whose groups the topic tables know
// (engine/tables.h), through a fixed table per store of which kinds map to
// which group, which mark nothing and which mark the whole store.
//
// Pure functions over constant tables; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "journal/journal.h"

namespace kesh::engine {

inline constexpr std::string_view kStoreRegistry = "registry";
inline constexpr std::string_view kStoreOutputs = "outputs";
inline constexpr std::string_view kStoreWork = "work";
// The engine's own process marks (the pid probe) carry this store.
inline constexpr std::string_view kStoreProbe = "probe";
// The pid probe's marks: sessions whose process came or went.
inline constexpr std::string_view kGroupPIDs = "probe.pids";
// The mark a journal gap gives: no topic table names it, so every topic of
// its store becomes stale as a whole.
inline constexpr std::string_view kGroupResync = "resync";
// A known category that marks nothing.
inline constexpr std::string_view kNoMark = "-";

struct Mark {
  std::string Store;
  // The topic tables' group; for an unknown kind, the kind itself.
  std::string Group;
  // Empty: every entity of the group.
  std::vector<std::string> Entities;
  int64_t Seq = 0;
  // Every topic the store reaches is stale as a whole.
  bool Whole = false;
  // The kind is in no table (such a mark is also whole).
  bool Unknown = false;

  bool operator==(const Mark&) const = default;
};

struct KindGroup {
  std::string group;  // kNoMark for a kind that marks nothing
  bool whole = false;
  bool ok = false;  // false: the kind is unknown
};

// The kinds the families' own rows write ("registry.<category>"), beyond
// the tables below (Feature::journal_kinds): each marks a group of its own
// name, with the row's entity or the detail's list for its category.
using FamilyKinds = std::unordered_set<std::string_view>;

// The group of a kind with a single category ("registry.session"); a kind
// of families is looked up there first.
KindGroup GroupOf(std::string_view store, std::string_view kind,
                  const FamilyKinds* families = nullptr);

// The marks of the rows, in row order and, within a row, in the order of its
// categories. A detail that does not decode reads as empty.
std::vector<Mark> MarksFor(std::string_view store, const std::vector<journal::Row>& rows,
                           const FamilyKinds* families = nullptr);

// The kind tables: category → group ("" in RegistryGroups means the kind
// itself; kNoMark marks nothing). Constant; read without a lock.
using CategoryTable = std::unordered_map<std::string_view, std::string_view>;
const CategoryTable& WorkGroups();
const CategoryTable& RegistryGroups();
// The outputs categories that mark "out.forge".
const std::unordered_set<std::string_view>& OutputsForge();
// The outputs shelves: each marks "out." + its name unless it is a forge one.
const std::unordered_set<std::string_view>& OutputsShelves();

// "registry" for a group beginning "reg." or "registry.", "work" for
// "work.", "outputs" for "out.", else "" (the probe, resync and clock groups
// belong to no store).
std::string_view StoreOfGroup(std::string_view group);

}  // namespace kesh::engine
