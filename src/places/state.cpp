/*
 * Holds the engine's places state and answers reads from memos that build on each other. A rows
 * build begins with StartRowsBuildLocked, which drops the row repositories; the next read makes
 * them again from the outputs snapshot, the maps and the work repositories. The set of
 * repositories present here is derived from those rows and the known folders, and the where-index
 * from both plus the workspaces and teams. These two memos remember the inputs they were made from
 * and are rebuilt when one differs, so nobody has to clear them. PlaceSessionsLocked ends the path
 * by writing each session's place from the index.
 */
#include "places/state.h"

#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "agentmap/observe.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "onboard/typed_paths.h"
#include "outputs/store.h"
#include "platform/dirs.h"

namespace kesh::places {

// Constructor and destructor are defined here because the header only forward-declares Observer
// and Jobs, and a unique_ptr needs the complete type to destroy them.
PlacesState::PlacesState()
    : homes(onboard::HomeSpellings(platform::HomeDir())),
      agentMaps(std::make_unique<agentmap::Observer>()),
      agentMapGenerate(agentmap::GenerateUnavailable) {}

// Stop may have run already on the engine's way out; it then closes the queue a second time and
// sets the flag again.
PlacesState::~PlacesState() { Stop(); }

void PlacesState::Stop() {
  // The queue first: its worker tells the republish task of changes.
  if (agentMapJobs) agentMapJobs->Close();
  std::unique_lock lock(mapPubMu);
  // Set under the mutex before the notify, so a task woken by it sees the flag. The wait below
  // releases the mutex, which lets the task clear mapPubRunning; Stop blocks until it has.
  mapPubStopped = true;
  mapPubCv.notify_all();
  mapPubCv.wait(lock, [this] { return !mapPubRunning; });
}

PlacesState& StateOf(engine::Engine& e) { return e.Needs().StateOf<PlacesState>(); }

namespace {

std::shared_ptr<const outputs::State> OutputsState(engine::Engine& e) {
  auto* out = engine::OutputsDb(e.Outputs());
  if (!out) return nullptr;
  return out->Snapshot();
}

}  // namespace

std::shared_ptr<const std::vector<wire::FlowchartRow>> FlowchartRowsLocked(engine::Engine& e) {
  // One shared empty list, so callers can dereference the result without a null check.
  static const auto kNone = std::make_shared<const std::vector<wire::FlowchartRow>>();
  const PlacesState& st = StateOf(e);
  return st.flowchartRows ? st.flowchartRows : kNone;
}

RowsPtr RowRepositoriesLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  // Nothing is compared here: maps or outputs that change after the memo is made stay unseen until
  // StartRowsBuildLocked drops it.
  if (st.rowRepos) return st.rowRepos;
  std::vector<std::string> rail;
  if (st.repositoryMaps) {
    rail.reserve(st.repositoryMaps->size());
    for (const MapCheckout& m : *st.repositoryMaps) rail.push_back(m.RepositoryID);
  }
  // Kept in a local because only the plain pointer is passed on; it is null when the engine has no
  // outputs database.
  std::shared_ptr<const outputs::State> out = OutputsState(e);
  st.rowRepos = std::make_shared<RowRepositories>(
      RowRepositoriesFrom(out.get(), rail, st.rowWorkRepos));
  return st.rowRepos;
}

void StartRowsBuildLocked(engine::Engine& e, std::vector<std::string> work_repos) {
  PlacesState& st = StateOf(e);
  // The here and where memos need no reset: they compare the rows by pointer, and the next read
  // makes a new object.
  st.rowRepos.reset();
  st.rowWorkRepos = std::move(work_repos);
}

std::vector<WorkspaceTeamDef> WorkspaceTeamsLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  // Calling an empty std::function would throw.
  if (!st.teams) return {};
  return st.teams();
}

WorkspaceInputs StoredWorkspaceInputsLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  WorkspaceInputs in;
  in.Rows = RowRepositoriesLocked(e);
  if (st.workspaceStore) {
    in.Workspaces = WorkspaceDefsOf(st.workspaceStore);
    in.KeptByHand = st.workspaceStore->KeptIDs();
    in.AddedIDs = st.workspaceStore->AddedIDs();
  }
  in.Teams = WorkspaceTeamsLocked(e);
  // Reads the rows set above, so it has to follow them.
  in.LastWork = LastWork(in.Rows.get());
  return in;
}

// Keys and names are copied, the id lists are not. A null store gives an empty list, the same as a
// store without workspaces.
std::vector<WorkspaceDef> WorkspaceDefsOf(const std::shared_ptr<const workspaces::Store>& store) {
  std::vector<WorkspaceDef> defs;
  if (!store) return defs;
  defs.reserve(store->Workspaces.size());
  for (const workspaces::Workspace& w : store->Workspaces) {
    // Shares the store's ownership: the list lives as long as any build holds it.
    defs.push_back(WorkspaceDef{w.Key, w.Name,
                                SharedIDs(std::shared_ptr<const SharedIDs::List>(store, &w.Repositories)),
                                w.Mirror});
  }
  return defs;
}

std::shared_ptr<const Keys> HereLocked(engine::Engine& e, const RowsPtr& rows) {
  PlacesState& st = StateOf(e);
  HereMemo& m = st.hereMemo;
  // Extra folders are compared by extraFoldersKey alone, so whoever changes extraFolders must move
  // the key as well or the old set is returned. If the remembered rows are gone, lock() gives null
  // and the memo misses.
  if (m.here && m.rows.lock() == rows && m.maps == st.repositoryMaps &&
      m.gen == st.mapsGen && m.extra == st.extraFoldersKey) {
    return m.here;
  }
  // Const like the stored list, so the conditional below binds to either one without copying.
  static const std::vector<MapCheckout> kNoMaps;
  Keys here = HereKeys(rows.get(), std::map<std::string, int, std::less<>>{});
  for (std::string key : FolderKeys(st.repositoryMaps ? *st.repositoryMaps : kNoMaps,
                                    st.extraFolders)) {
    here.insert(std::move(key));
  }
  m.rows = rows;
  m.maps = st.repositoryMaps;
  m.gen = st.mapsGen;
  m.extra = st.extraFoldersKey;
  m.here = std::make_shared<const Keys>(std::move(here));
  return m.here;
}

std::shared_ptr<const WhereIndex> WhereIndexLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  // Checked before the memo, so an index from earlier workspaces is not handed out once they are
  // gone.
  if (!st.workspaceStore || st.workspaceStore->Workspaces.empty()) return nullptr;
  RowsPtr rows = RowRepositoriesLocked(e);
  std::shared_ptr<const Keys> here = HereLocked(e, rows);
  std::vector<WorkspaceTeamDef> teams = WorkspaceTeamsLocked(e);
  WhereMemo& m = st.whereMemo;
  // HereLocked returns the same pointer while its inputs stand, so comparing here by pointer also
  // covers maps and extra folders. Teams arrive as a new vector on each call and are compared by
  // value.
  if (m.index && m.store == st.workspaceStore && m.rows.lock() == rows && m.here == here &&
      m.teams == teams) {
    return m.index;
  }
  std::optional<WhereIndex> made = NewWhereIndex(WorkspaceDefsOf(st.workspaceStore), rows, teams, here);
  if (!made) return nullptr;
  m.store = st.workspaceStore;
  m.rows = rows;
  m.here = std::move(here);
  m.teams = std::move(teams);
  m.index = std::make_shared<const WhereIndex>(std::move(*made));
  return m.index;
}

std::shared_ptr<const std::map<std::string, std::vector<wire::RowRepository>>>
SessionRepositoriesLocked(engine::Engine& e) {
  RowsPtr rows = RowRepositoriesLocked(e);
  // Points at the map inside rows but shares ownership of the whole object, so it stays valid
  // after the next build drops the memo.
  return {rows, &rows->bySession};
}

void PlaceSessionsLocked(engine::Engine& e, wire::Sessions& sessions) {
  std::shared_ptr<const WhereIndex> w = WhereIndexLocked(e);
  for (wire::Session& s : sessions.sessions) {
    if (w) {
      s.where = w->Of(s.repositories);
    } else {
      // Clears a place the row may already carry, so none outlives the last workspace.
      s.where.reset();
    }
  }
}

}  // namespace kesh::places
