#pragma once
// Opening the work store and the lane questions it and its callers share:
// the sessions of a lane or a built-in in one repository, whether a lane
// has launched a session since a time, and whether a lane is live. The work
// store asks these through the callbacks handed over at open time; readers
// of the registry or outputs files that fail contribute nothing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "outputs/state/records.h"
#include "registry/model.h"
#include "work/store.h"
#include "workbridge/repository_index.h"

namespace kesh::workbridge {

// The callbacks a work store is opened with; copied field by field into the
// store's options (its clock, slots, lease, log and pile-up rule stay unset).
struct WorkHooks {
  std::function<std::pair<std::string, std::string>()> Sponsor;
  std::function<std::vector<std::string>()> Declared;
  std::function<bool(std::string_view session)> ObservedCapped;
  std::function<std::optional<work::SessionEnd>(std::string_view session)> SessionEnded;
  std::function<bool(std::string_view session)> SessionLive;
  std::function<std::optional<Duration>(std::string_view session)> SessionQuiet;
  std::function<bool(std::string_view session)> SessionSeen;
  work::RuleLookup RuleFor;
  bool Judge = false;
  std::function<std::map<std::string, work::Verdict>(const std::vector<std::string>& sessions)>
      SessionVerdicts;
  std::function<std::map<std::string, work::Verdict>(const std::vector<work::SlotRef>& slots)>
      HelperVerdicts;
  work::SessionStartedSince SessionStartedSince;
};

work::Options OptionsFrom(const WorkHooks& hooks);

// The refusal every open gives while the retired shared-board setting is set.
const std::string& SharedBoardRetired();

// Null and no error without a state folder. Refused (nothing opened or
// created) while RetiredWorkServiceURL is set; else openEmbeddedWork.
[[nodiscard]] Result<std::unique_ptr<work::SQLite>> OpenWorkStore(const config::Config& cfg,
                                                                  const WorkHooks& hooks);
// The same refusal; the store's read-only open of work.db, no callbacks.
[[nodiscard]] Result<std::unique_ptr<work::SQLite>> OpenWorkStoreReadOnly(const config::Config& cfg);
// Makes the state folder (private, as every store's) and opens work.db in it.
// "work: making the state directory <dir>: <err>"; the store's errors as
// they are.
[[nodiscard]] Result<std::unique_ptr<work::SQLite>> openEmbeddedWork(const std::string& dir,
                                                                     const WorkHooks& hooks);

using SpawnList = std::vector<std::shared_ptr<const outputs::SpawnRecord>>;
// Parent session ids to their spawn records; a parent with none is absent.
using SpawnReader = std::function<std::map<std::string, SpawnList>(const std::vector<std::string>&)>;
using ScopeOfFn = std::function<std::string(const std::string& folder)>;

// The agent scope of a folder's repository; "" outside every repository.
std::string ScopeOfFolder(const std::string& folder);

using KeepSession = std::function<bool(const registry::Session& s)>;
using AgentMatch = std::function<bool(const registry::Agent& a)>;
std::vector<const registry::Session*> sessionsOf(const registry::State* st, const AgentMatch& match,
                                                 std::string_view repository_key,
                                                 const FolderResolver& repo_of,
                                                 const KeepSession& keep);
std::vector<const registry::Session*> SessionsOfLane(const registry::State* st, std::string_view agent,
                                                     std::string_view repository_key,
                                                     const FolderResolver& repo_of,
                                                     const KeepSession& keep = {});
std::vector<const registry::Session*> SessionsOfBuiltIn(const registry::State* st,
                                                        std::string_view built_in,
                                                        std::string_view repository_key,
                                                        const FolderResolver& repo_of,
                                                        const KeepSession& keep = {});

// The lane's earliest session started after since; else a helper of the
// lane launched by a coordinator after since.
std::optional<work::LaunchSeen> startedSinceIn(const registry::State* st, std::string_view agent,
                                               std::string_view repository_key, Time since,
                                               const FolderResolver& repo_of, const ScopeOfFn& scope_of,
                                               const SpawnReader& spawns_of);
std::optional<work::LaunchSeen> helperStartedSinceIn(const registry::State* st, std::string_view agent,
                                                     std::string_view repository_key, Time since,
                                                     const FolderResolver& repo_of,
                                                     const ScopeOfFn& scope_of,
                                                     const SpawnReader& spawns_of);

// "<file>:<size>:<mtime ns>;" or "<file>:-;" for registry.db, its WAL file
// (an empty one as absent) and registry.json, in that order.
std::string registryFilesKey(const std::string& dir);

// A reader that opens the folder's outputs store for each call.
SpawnReader doorSpawnsOf(const std::string& dir);

// Counts the registry reads of startedSinceFromFiles callbacks (tests).
using RegistryReadFn = std::function<std::shared_ptr<const registry::State>(const std::string& dir)>;
RegistryReadFn& registrySnapshotRead();

// A store's SessionStartedSince outside the daemon: the registry as on disk,
// read again only when one of its files changed.
work::SessionStartedSince startedSinceFromFiles(const std::string& dir);

// (lane, repository) -> whether the lane has a live session there.
using LaneLive = std::function<bool(std::string_view lane, std::string_view repository)>;
using SessionLiveFn = std::function<bool(const std::string& session_id)>;
// Memoised per (lane, repository key); st must outlive the test.
LaneLive laneLiveness(const registry::State* st, FolderResolver repo_of, SessionLiveFn live);
using DecideFn = std::function<SessionLiveFn(std::shared_ptr<const registry::State>)>;
// Reads the folder's registry at its first call; false forever when that
// read or decide gives nothing. Empty for a blank folder or no decide.
LaneLive LaneLiveFromSnapshot(const std::string& dir, DecideFn decide);

// The distinct working folders of the registry's sessions, private and
// scratch folders left out; sorted.
std::vector<std::string> declaredRepos(const std::string& dir);
// The names those folders' declarations give a charter; sorted, once each.
std::vector<std::string> declaredAgents(const std::string& dir);

}  // namespace kesh::workbridge
