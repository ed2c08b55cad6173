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
