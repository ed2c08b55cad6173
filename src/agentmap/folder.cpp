/*
 * Turns a repository id into a folder, writes the folder's records and reads them back, either
 * directly or through the observer's cache. The typed savers go through the header's templates to
 * writeShaped, and both Load and Observer::load end in loadDir. Cached readings sit in stored_ by
 * folder path, and one is used only while the four stat keys taken now equal those kept with it.
 */
#include "agentmap/folder.h"

#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/time.h"

namespace kesh::agentmap {

std::string safeName(std::string_view id) { return Sha256Hex(id); }

std::string DirFor(std::string_view state_dir, std::string_view id) {
  return path::Join(state_dir, kAgentMapsDir, safeName(id));
}

Status writeShaped(const std::string& dir, std::string_view name, std::string bytes,
                   fileShape shape) {
  KESH_TRY(MkdirAll(dir, shape.dir_mode));
  if (shape.final_newline) bytes += '\n';
  return atomicfile::Write(path::Join(dir, name), bytes, shape.file_mode);
}

Status SavePolicy(std::string_view state_dir, const Policy& policy) {
  return save(state_dir, policy.repository_id, kPolicyFile, policy);
}
Status SaveMap(std::string_view state_dir, const Map& map) {
  return save(state_dir, map.repository_id, kMapFile, map);
}
Status SaveJob(std::string_view state_dir, const Job& job) {
  return save(state_dir, job.repository_id, kJobFile, job);
}
Status SaveAbstract(std::string_view state_dir, const StoredAbstract& abstract) {
  return save(state_dir, abstract.repository_id, kAbstractFile, abstract);
}

namespace {

template <class T>
Status ReadInto(fs::FileSystem& fsys, const std::string& dir, std::string_view name,
                std::optional<T>& out) {
  Result<std::optional<T>> got = readJSON<T>(fsys, path::Join(dir, name));
  if (!got) return Fail(std::move(got).error());
  out = std::move(*got);
  return Ok();
}

}  // namespace

Result<Stored> loadDir(const std::string& dir, fs::FileSystem& fsys) {
  Stored s;
  // Each read runs only while those before it succeeded, so st keeps the first error, and records
  // already read into s are dropped with it.
  Status st = ReadInto(fsys, dir, kMapFile, s.map);
  if (st) st = ReadInto(fsys, dir, kJobFile, s.job);
  if (st) st = ReadInto(fsys, dir, kPolicyFile, s.policy);
  if (st) st = ReadInto(fsys, dir, kAbstractFile, s.abstract);
  if (!st) return Fail(std::move(st).error());
  return s;
}

Result<Stored> Load(std::string_view state_dir, std::string_view id) {
  if (TrimSpace(state_dir).empty()) return Stored{};
  return loadDir(DirFor(state_dir, id));
}

std::string statKey(fs::FileSystem& fsys, const std::string& path) {
  Result<fs::FileInfo> info = fsys.Stat(path);
  // A missing file thus has a key as well: creating it moves the key from empty to a time and
  // size, which ends the cached reading.
  if (!info) return "";
  return FormatRFC3339Nano(info->mod) + ":" + std::to_string(info->size);
}

CacheKeys cacheKeys(fs::FileSystem& fsys, const std::string& dir) {
  return {statKey(fsys, path::Join(dir, kMapFile)), statKey(fsys, path::Join(dir, kJobFile)),
          statKey(fsys, path::Join(dir, kPolicyFile)),
          statKey(fsys, path::Join(dir, kAbstractFile))};
}

Result<Stored> Observer::load(std::string_view state_dir, std::string_view id) {
  if (TrimSpace(state_dir).empty()) return Stored{};
  const std::string dir = DirFor(state_dir, id);
  // Taken after the read instead, new keys could be stored with old content, which would then be
  // served until the next change.
  CacheKeys keys = cacheKeys(fs_, dir);
  {
    std::lock_guard lock(mu_);
    auto it = stored_.find(dir);
    if (it != stored_.end() && it->second.keys == keys) {
      if (it->second.err) return Fail(*it->second.err);
      return it->second.stored;
    }
  }
  Result<Stored> got = loadDir(dir, fs_);
  // got is copied, not moved, because it is also returned. A failed reading is stored with an
  // empty Stored, so err has to be looked at first on a hit.
  Entry e{std::move(keys), got ? *got : Stored{},
          got ? std::nullopt : std::optional<Error>(got.error())};
  {
    std::lock_guard lock(mu_);
    stored_[dir] = std::move(e);
  }
  return got;
}

std::string Observer::SelectedPath(std::string_view state_dir, std::string_view id) {
  Result<Stored> s = load(state_dir, id);
  if (!s || !s->policy) return "";
  return s->policy->path;
}

Status RecordPolicy(std::string_view state_dir, Policy policy) {
  if (TrimSpace(state_dir).empty()) return Ok();
  // A failed reading is not passed on: loadDir gives no policy when any of the four files is
  // unreadable, and the given path is then written.
  Result<Stored> stored = Load(state_dir, policy.repository_id);
  if (stored && stored->policy && !stored->policy->path.empty()) {
    policy.path = stored->policy->path;
  }
  return SavePolicy(state_dir, policy);
}

}  // namespace kesh::agentmap
