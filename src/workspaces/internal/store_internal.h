#pragma once
// The pieces behind the workspaces store, open to its own tests: the file's
// written and read forms, the deep copies, the repository-list and mirror
// helpers the edits share, and the read cache. Not for other components.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspaces/store.h"

namespace kesh::workspaces::internal {

// The five top-level keys the store reads into its fields.
inline const std::set<std::string, std::less<>> known = {"version", "workspaces", "kept",
                                                         "dismissed", "added"};

// The written form: two-space indentation and a final line feed.
[[nodiscard]] Result<std::string> encode(const Store& store);
// The read form: a lenient read into the fields, then every top-level key
// not in `known` into Extra. A version of 0 or none becomes 1.
[[nodiscard]] Result<Store> decode(std::string_view bytes);

Store clone(const Store& store);
workspaces::Workspace copyWorkspace(const workspaces::Workspace& ws);
// Each id with a non-empty key not seen before, kept exactly as given.
std::vector<std::string> dedupeRepositories(const std::vector<std::string>& ids);
// Whether ids hold the id's repository.
bool holds(const std::vector<std::string>& ids, std::string_view id);

// Why a mirror setting is checked; it only chooses the refusals' wording.
enum mirrorChange : uint8_t {
  mirrorSettingChange = 0,
  mirrorWorkspaceSave = 1,
};
// The setting ws would carry for the wanted store and target, or a Refusal.
[[nodiscard]] Result<workspaces::Mirror> validateMirror(const Store& store,
                                                        const workspaces::Workspace& ws,
                                                        std::string_view want_store,
                                                        std::string_view want_target,
                                                        mirrorChange kind);
// A Refusal when ws mirrors and shares a repository with another workspace
// of store that mirrors to another target.
[[nodiscard]] Status mirrorAgreement(const Store& store, const workspaces::Workspace& ws);
// The short name, with "<owner>/" before it when the id has an owner.
std::string mirrorRepositoryName(std::string_view id);

// --- Settling a whole arrangement -------------------------------------------

// The working record of one workspace while a change is settled: the
// workspace as it will be, the group index it carries (-1 for none),
// whether the change edits or creates it, and whether its stored mirror
// target was one of its members before the change.
struct entry {
  workspaces::Workspace ws;
  int index = -1;
  bool isExplicit = false;  // "explicit" is taken by the language
  bool hadTarget = false;
};

// The outcome of settle: the refusals alone, or the settled workspaces and
// the place in them of each edited workspace.
struct settled {
  std::vector<workspaces::Workspace> workspaces;
  std::vector<size_t> positions;
  GroupRefusals refusals;
};
settled settle(const Store& store, const Change& change, const LocalTime& now);

// Takes each repository shared by several entries away from all but one
// of them, when at least one holder is explicit.
std::vector<entry> exclusive(std::vector<entry> entries);
// Folds each new entry into the first unedited stored entry it repeats
// (same folded name, same members as noted before the moves).
std::vector<entry> sentAgain(std::vector<entry> entries,
                             const std::vector<std::vector<std::string>>& noted);
// Same length and every id of a is the same repository as some id of b.
bool sameMembers(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Whether the first stored workspace with exactly this key holds the id's
// repository; false for an empty key.
bool storedHolds(const Store& store, std::string_view key, std::string_view id);
// The stored added folders with the change's folders of member
// repositories merged in; a stored entry is never removed.
std::vector<workspaces::Added> mergeAdded(const std::vector<workspaces::Added>& stored,
                                          const std::vector<AddedFolder>& added,
                                          const std::vector<workspaces::Workspace>& settled,
                                          const LocalTime& now);

// The process-wide read cache's key. The file's identity (device, inode)
// is part of it: every save replaces the file by rename, so two saves of
// one size within the file system's time granularity still differ.
struct cacheKey {
  std::string path;
  Time mod{};
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const cacheKey&, const cacheKey&) = default;
};
// Forgets the entry of path (Save does this before it writes).
void dropCached(const std::string& path);
// Whether the cache holds an entry for path.
bool cached(const std::string& path);

}  // namespace kesh::workspaces::internal
