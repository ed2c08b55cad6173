#pragma once
// The engine's places state (one per engine, in its feature-state slot) and
// the reads over it that every rows build makes: the memoised row
// repositories, the where-index over the owner's workspaces and the set of
// repositories this machine has. Every field and function here expects the
// engine's main mutex held (workspaceWriteMu and saveWorkspaceFile aside); the state is made on first use and lives as
// long as the engine.

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "places/helpers.h"
#include "places/rows.h"
#include "places/scopes.h"
#include "places/workspace_builder.h"
#include "places/workspace_facts.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"
#include "wire/topics_workspaces.h"
#include "runtimes/choice.h"
#include "workspaces/store.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::agentmap {
class Jobs;
class Observer;
struct Generated;
struct ObservedRepo;
struct Request;
}
namespace kesh::wire {
struct RepositoryMaps;
struct Snapshot;
}

namespace kesh::places {

struct HereMemo {
  // Held weakly and strongly so that a new record at an old address never
  // passes for the old one.
  std::weak_ptr<RowRepositories> rows;
  std::shared_ptr<const std::vector<MapCheckout>> maps;
  int64_t gen = 0;
  std::string extra;
  std::shared_ptr<const Keys> here;
};

// The where-index of the last ask, kept while its inputs stand: an index over
// a full workspaces file copies and lowers sixteen megabytes, and several
// topics ask for it in one build.
struct WhereMemo {
  std::shared_ptr<const workspaces::Store> store;
  std::weak_ptr<RowRepositories> rows;
  std::shared_ptr<const Keys> here;
  std::vector<WorkspaceTeamDef> teams;
  std::shared_ptr<const WhereIndex> index;
};

struct PlacesState {
  PlacesState();
  ~PlacesState();
  // Closes the map queue and ends the republish task; the engine calls it
  // on its way out, before any state is gone.
  void Stop();

  RowsPtr rowRepos;                       // dropped at the start of every rows build
  std::vector<std::string> rowWorkRepos;  // the work repositories of the last build
  HereMemo hereMemo;
  WhereMemo whereMemo;
  std::vector<std::string> homes;  // the home folder's spellings; none when unknown

  // Filled by the repository scan; empty until it runs. repositoryMaps is
  // the folders' view of mapsRecord, the repository_maps topic.
  std::shared_ptr<const std::vector<MapCheckout>> repositoryMaps;
  std::shared_ptr<const wire::RepositoryMaps> mapsRecord;
  int64_t mapsGen = 0;
  uint64_t mapsKeyAt = 0;
  uint64_t scanKey = 0;  // FlowchartRowsKey of flowchartRows
  uint64_t scanGen = 0;
  // The flowcharts topic's agent rows of the last scan, without pages or
  // items; none before the first.
  std::shared_ptr<const std::vector<wire::FlowchartRow>> flowchartRows;
  std::map<std::string, agentmap::ObservedRepo> repositoryInputs;  // by repository id
  std::map<std::string, PickFact> pickFacts;
  uint64_t pickFactsKey = 0;
  // The rail's repository ids as LoadPlaces read them; none before.
  std::optional<std::vector<std::string>> placeRail;

  // The agent maps: the observer (its own lock), the one job queue (made
  // on first use under the main mutex), the runner and generation given in
  // place of the defaults, and the daemon's republish callback.
  std::unique_ptr<agentmap::Observer> agentMaps;
  std::unique_ptr<agentmap::Jobs> agentMapJobs;
  std::function<Result<std::string>(const Context&, const runtimes::Choice&, std::string_view)>
      agentMapRunner;
  std::function<agentmap::Generated(const Context&, const agentmap::Request&)> agentMapGenerate;
  std::function<void(const wire::Snapshot&)> mapPublish;
  // Taken alone: guards the republish task's flags; mapPubCv tells its end.
  std::mutex mapPubMu;
  bool mapPubRunning = false;
  bool mapPubPending = false;
  bool mapPubStopped = false;
  std::condition_variable mapPubCv;
  // The republish task's wait before each republish; empty: 250 ms, cut
  // short by Stop. Tests hold it on a gate.
  std::function<void()> republishWait;
  Checkouts extraFolders;
  std::string extraFoldersKey;

  // The engine's copy of workspaces.json: the last one saved by a request
  // or adopted from a scan; none before either.
  std::shared_ptr<const workspaces::Store> workspaceStore;
  bool workspacesRead = false;
  bool workspacesReadFailed = false;  // the last adopted scan could not read it
  std::string workspacesReadWhy;      // and the read's error, when it could not
  bool railReadFailed = false;        // set by the repository scan
  std::vector<wire::WorkspaceSuggestion> workspaceSuggestions;
  std::vector<wire::WorkspaceSuggestion> workspaceEvidence;
  // The engine's workspace generation moves at every save by a request, so
  // a scan that read the file before the save does not put the old file back.
  // Scans adopted that changed what is held; with the generation, the memo
  // key.
  uint64_t workspaceAdoptions = 0;

  // Held for every read-edit-write of workspaces.json by a request and
  // while a scan adopts its read: after the scan mutex, before the main one.
  std::mutex workspaceWriteMu;
  // Writes the store into the state folder; tests make it fail.
  std::function<Status(const std::string& state_dir, const workspaces::Store&)> saveWorkspaceFile =
      [](const std::string& dir, const workspaces::Store& s) { return workspaces::Save(dir, s); };

  // Run in place of the repository scan after an apply with added
  // folders; empty: ScanRepos. Tests count scans through it.
  std::function<void()> scanRepos;

  // The onboarding walk's grouping: replaced by each request, none before.
  std::optional<wire::OnboardGrouping> grouping;

  // Reads the signed-in person's teams; empty while no team runner exists.
  std::function<std::vector<WorkspaceTeamDef>()> teams;

  // The scopes topic's attention count and standing rules; the scopes
  // family sets both on its first build, and while either is empty the
  // topic stays unpublished or has no rules.
  ScopeSources scopeSources;

  // The sessions' working folders the last noting of seen repositories
  // looked at; none until one succeeded. Guarded by the engine's scan lock,
  // not the main mutex: only the repository scan touches it.
  std::optional<std::unordered_set<std::string>> seenCwds;

  // The definitions topic at a time; empty while no definitions list is
  // built, and tracking then answers that it is not built.
  std::function<wire::Definitions(Time)> definitions;
};

PlacesState& StateOf(engine::Engine& e);

// The stored agent rows for the question-topics build; an empty list
// before the first scan.
std::shared_ptr<const std::vector<wire::FlowchartRow>> FlowchartRowsLocked(engine::Engine& e);

// The memo, built from the outputs store, the maps and the work
// repositories when not set.
RowsPtr RowRepositoriesLocked(engine::Engine& e);
// Drops the memo and keeps the build's work repositories.
void StartRowsBuildLocked(engine::Engine& e, std::vector<std::string> work_repos);
// The store's workspaces, each sharing its list of ids with the store.
std::vector<WorkspaceDef> WorkspaceDefsOf(const std::shared_ptr<const workspaces::Store>& store);
// None without a workspace.
std::shared_ptr<const WhereIndex> WhereIndexLocked(engine::Engine& e);
std::shared_ptr<const Keys> HereLocked(engine::Engine& e, const RowsPtr& rows);
// Each session's row repositories, shared with the memo.
std::shared_ptr<const std::map<std::string, std::vector<wire::RowRepository>>>
SessionRepositoriesLocked(engine::Engine& e);
// Gives each session row its place among the workspaces; rows keep no
// place when there is no workspace.
void PlaceSessionsLocked(engine::Engine& e, wire::Sessions& sessions);
// The teams, or none while there is no team runner.
std::vector<WorkspaceTeamDef> WorkspaceTeamsLocked(engine::Engine& e);
// The member builder's inputs every build shares: the rows, the stored
// workspaces with their kept and added ids, the teams and the last work.
WorkspaceInputs StoredWorkspaceInputsLocked(engine::Engine& e);

}  // namespace kesh::places
