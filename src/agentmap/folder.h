#pragma once
// Each repository's agent-map folder under the state folder
// (agent-maps/<SHA-256 of the repository id>): where it is, how its JSON
// records are laid on disk and read back, the observer's cached reading of
// a folder, and the repository's map policy.
//
// Writers take no lock: every file is replaced whole by an atomic write, so
// a reader sees the old content or the new. The free functions are safe for
// concurrent use; Observer is too (see its comment).

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentmap/corrections_block.h"
#include "agentmap/facts.h"
#include "agentmap/fingerprint.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "agentmap/walk.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::agentmap {

class Jobs;
struct ObservedRepo;

inline constexpr std::string_view kAgentMapsDir = "agent-maps";
inline constexpr std::string_view kFactsFile = "facts.json";
inline constexpr std::string_view kAliasesFile = "aliases.json";
inline constexpr std::string_view kMapFile = "map.json";
inline constexpr std::string_view kAbstractFile = "abstract.json";
inline constexpr std::string_view kJobFile = "job.json";
inline constexpr std::string_view kPolicyFile = "policy.json";

// Larger record files count as unreadable.
inline constexpr size_t kMaxRecordBytes = 64 << 20;

// The 64 lower-case hexadecimal digits of the SHA-256 of the id's bytes
// (ids differing in case get two folders).
std::string safeName(std::string_view id);
// state_dir/agent-maps/safeName(id).
std::string DirFor(std::string_view state_dir, std::string_view id);

// How a record is laid on disk.
struct fileShape {
  mode_t dir_mode;  // for folders made for it (less the umask)
  mode_t file_mode;
  bool final_newline;
};
// Every file in the state folder.
inline constexpr fileShape stateFile{0700, 0600, false};
// The owner's corrections file inside a checkout.
inline constexpr fileShape repositoryFile{0755, 0644, true};

// Makes dir and its missing parents with the shape's folder mode, then
// writes bytes (plus a line feed when the shape asks) atomically as
// dir/name with the shape's file mode. The first error, unchanged.
[[nodiscard]] Status writeShaped(const std::string& dir, std::string_view name,
                                 std::string bytes, fileShape shape);

// The record as JSON indented by two spaces, written with writeShaped.
template <class T>
[[nodiscard]] Status saveInShape(const std::string& dir, std::string_view name, const T& record,
                                 fileShape shape) {
  Result<std::string> bytes = json::Encode(record, json::Options::Indented("", "  "));
  if (!bytes) return Fail(std::move(bytes).error());
  return writeShaped(dir, name, std::move(*bytes), shape);
}
template <class T>
[[nodiscard]] Status saveIn(const std::string& dir, std::string_view name, const T& record) {
  return saveInShape(dir, name, record, stateFile);
}
// Into the repository's folder; a blank state folder writes nothing and
// succeeds.
template <class T>
[[nodiscard]] Status save(std::string_view state_dir, std::string_view id, std::string_view name,
                          const T& record) {
  if (TrimSpace(state_dir).empty()) return Ok();
  return saveIn(DirFor(state_dir, id), name, record);
}

// save with the record's own repository id and file name.
[[nodiscard]] Status SavePolicy(std::string_view state_dir, const Policy& policy);
[[nodiscard]] Status SaveMap(std::string_view state_dir, const Map& map);
[[nodiscard]] Status SaveJob(std::string_view state_dir, const Job& job);
[[nodiscard]] Status SaveAbstract(std::string_view state_dir, const StoredAbstract& abstract);

// One reading of a folder; each record absent when its file does not exist.
struct Stored {
  std::optional<Map> map;
  std::optional<Job> job;
  std::optional<Policy> policy;
  std::optional<StoredAbstract> abstract;
};

// The record at path: absent when the file does not exist; any other read
// error as it is; a decoding failure (kCorruption) is
// "<name> could not be read: <decoder's message>". No schema is checked.
template <class T>
[[nodiscard]] Result<std::optional<T>> readJSONAs(fs::FileSystem& fsys, const std::string& path,
                                                  std::string_view name) {
  Result<std::string> bytes = fsys.Read(path, kMaxRecordBytes);
  if (!bytes) {
    if (bytes.error().code() == Code::kNotFound) return std::optional<T>();
    return Fail(std::move(bytes).error());
  }
  Result<T> record = json::Decode<T>(*bytes);
  if (!record) {
    Error err(Code::kCorruption,
              std::string(name) + " could not be read: " + record.error().text());
    return Fail(std::move(err).WithCause(std::move(record).error()));
  }
  return std::optional<T>(std::move(*record));
}
// readJSONAs naming the record by the file's base name.
template <class T>
[[nodiscard]] Result<std::optional<T>> readJSON(fs::FileSystem& fsys, const std::string& path) {
  return readJSONAs<T>(fsys, path, path::Base(path));
}

// Reads map.json, job.json, policy.json and abstract.json of dir in that
// order; the first that cannot be read makes all four absent and is the
// error.
[[nodiscard]] Result<Stored> loadDir(const std::string& dir, fs::FileSystem& fsys = fs::Real());
// loadDir of the repository's folder; a blank state folder gives an empty
// Stored and no error.
[[nodiscard]] Result<Stored> Load(std::string_view state_dir, std::string_view id);

// A file's modification time in UTC (RFC 3339, up to nine fractional
// digits), ":" and its size; empty when it cannot be examined.
std::string statKey(fs::FileSystem& fsys, const std::string& path);
using CacheKeys = std::array<std::string, 4>;
// The keys of map.json, job.json, policy.json and abstract.json of dir.
CacheKeys cacheKeys(fs::FileSystem& fsys, const std::string& dir);

// How long a checkout's cached inputs are trusted without a look at the disk.
inline constexpr Duration revalidateAfter = 5 * kSecond;
// The quiet window before a stale or missing map whose policy asks for it is
// queued by itself.
inline constexpr Duration kAutoRefreshWindow = 10 * kSecond;

// The observer's timings; tests shorten them.
struct ObserverTimings {
  Duration revalidate_after = revalidateAfter;
  Duration auto_refresh_window = kAutoRefreshWindow;
};

// What observation receives for one checkout.
struct closureRead {
  agentmap::Inputs Inputs;
  CorrectionsSeen Corrections;
  std::string MatcherKey;  // of the matchers the facts were found with
};

// The walk an observer runs; collect unless a test counts walks.
using collectFn =
    std::function<Result<Collected>(const std::string& checkout, const std::vector<RosterEntry>&)>;

// The observation's reader of map folders and checkouts: a cache of what
// each folder held the last time its four files had the keys they have now,
// of each checkout's map inputs (trusted for revalidate_after, then kept
// while every file the walk looked at keeps its status), and of the name
// matchers shared by rosters with the same aliases.
//
// Safe for concurrent use: mu_ guards only the three tables and is never
// held while files are examined, read or walked, or matchers compiled; when
// two callers fill one entry at once, the last to finish stores its result.
class Observer {
 public:
  // fsys is borrowed and must outlive the observer; every status call of a
  // revalidation goes through it.
  explicit Observer(fs::FileSystem& fsys = fs::Real(), collectFn walk = collect)
      : fs_(fsys), walk_(std::move(walk)) {}

  // Replaces the timings (the defaults until then); the observations that
  // start after it use the new ones.
  void SetTimings(ObserverTimings t);
  ObserverTimings Timings();

  // The checkout's inputs as of now: the cached ones within revalidate_after
  // of their making or last check, or while sameKeys holds after that;
  // otherwise a new walk, whose failure is cached and returned like a
  // result. The facts are found with the owner's aliases alone.
  [[nodiscard]] Result<std::shared_ptr<const closureRead>> inputsFor(
      const std::string& checkout, const std::vector<RosterEntry>& roster, Time now);
  // The compiled matchers of the roster and aliases, with their key; built
  // once per key while some cache entry keeps using it.
  std::pair<std::shared_ptr<const agentmap::matchers>, std::string> matchers(
      const std::vector<RosterEntry>& roster, const std::vector<FactAlias>& aliases);
  // Whether every path of keys, joined to the checkout as passed, still has
  // its status: none for an empty key, the same stat key otherwise. False
  // without keys.
  bool sameKeys(const std::string& checkout, const StatKeys& keys);
  // Drops the checkouts not walked, the map folders not walked, then the
  // matchers no remaining checkout uses.
  void prune(const std::set<std::string>& walked, const std::set<std::string>& walked_folders);
  // The next inputsFor of the checkout walks again; a blank path is ignored.
  void Forget(const std::string& checkout);

  // Load through the cache: the keys are taken before the folder is read,
  // so a file that changes while it is read is read again next time; a
  // cached error is returned again until a file changes. A blank state
  // folder gives an empty Stored, nothing cached.
  [[nodiscard]] Result<Stored> load(std::string_view state_dir, std::string_view id);
  // The stored policy's path; empty when the reading fails or there is no
  // policy.
  std::string SelectedPath(std::string_view state_dir, std::string_view id);

  // Where each repository's map stands (observe.h); jobs may be null.
  std::pair<wire::RepositoryMaps, std::map<std::string, ObservedRepo>> Observe(
      std::string_view state_dir, const std::vector<RepoInput>& repos, Jobs* jobs,
      const Clock& clock = SystemClock());
  wire::RepositoryMap observeOne(std::string_view state_dir, const RepoInput& repo, Jobs* jobs,
                                 Time now);

 private:
  struct Entry {
    CacheKeys keys;
    Stored stored;
    std::optional<Error> err;
  };

  // One checkout's cached inputs.
  struct cachedInputs {
    Time at{};  // made or last revalidated
    std::shared_ptr<const StatKeys> keys;
    std::string roster;  // rosterKey
    std::shared_ptr<const closureRead> read;
    std::optional<Error> err;
  };

  fs::FileSystem& fs_;
  const collectFn walk_;
  std::mutex mu_;
  // Guarded by mu_.
  ObserverTimings timings_;
  std::unordered_map<std::string, Entry> stored_;  // by map folder
  std::unordered_map<std::string, std::shared_ptr<const agentmap::matchers>> names_;  // by matcher key
  std::unordered_map<std::string, cachedInputs> cache_;  // by checkout path as passed
};

// Writes policy.json; a path already recorded for the repository (read
// without the cache) wins over the one given. A blank state folder writes
// nothing and succeeds.
[[nodiscard]] Status RecordPolicy(std::string_view state_dir, Policy policy);

}  // namespace kesh::agentmap
