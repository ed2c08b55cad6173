/*
 * Builds the workspaces topic in two stages: the inputs are gathered from the engine under its
 * main mutex, then BuildWorkspacesAt works from those inputs alone and needs no engine. Three
 * passes share one builder and run in a fixed order, kept, recent, not here, each skipping what is
 * already drawn, so a repository lands in the first section that claims it. The loose entry
 * follows, and the summaries over the entries are made before the entries are moved out. The last
 * two functions turn session records into repository fences and folder maps.
 */
#include "places/workspaces_topic.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "places/attention.h"
#include "places/state.h"
#include "places/workspace_facts.h"
#include "planview/mirel.h"
#include "platform/words.h"
#include "work/core/repository.h"

namespace kesh::places {

WorkspaceInputs WorkspaceInputsLocked(engine::Engine& e, Time now, const wire::Scopes& scopes,
                                      int64_t /*unplaced_waiting: the scopes carry it*/,
                                      const FolderRepositories& folders,
                                      std::shared_ptr<const wire::Mirel> mirel) {
  PlacesState& st = StateOf(e);
  WorkspaceInputs in = StoredWorkspaceInputsLocked(e);
  in.WorkspacesFile = WorkspacesFileShown(e.ConfigLocked().StateDir, st.homes);
  in.Directories = DirectoriesByRepository(folders);
  // A null map means the rail has not been read yet; a read that found nothing is an empty vector
  // and counts as read.
  in.RailRead = st.repositoryMaps != nullptr;
  in.RailReadFailed = st.railReadFailed;
  in.WorkspacesRead = st.workspacesRead;
  in.WorkspacesReadFailed = st.workspacesReadFailed;
  in.WorkspacesReadWhy = st.workspacesReadWhy;
  // Static so that both arms of the conditional below are const lvalues and the list is passed by
  // reference, without a copy.
  static const std::vector<MapCheckout> kNoMaps;
  in.Folders = FolderDisplays(st.repositoryMaps ? *st.repositoryMaps : kNoMaps, st.extraFolders,
                              st.homes);
  in.Suggestions = st.workspaceSuggestions;
  in.Evidence = st.workspaceEvidence;
  in.Scopes = scopes;
  in.Mirel = std::move(mirel);
  in.Now = now;
  return in;
}

WorkspacesBuilt WorkspacesLockedAt(engine::Engine& e, Time now, const wire::Scopes& scopes,
                                   int64_t unplaced_waiting, const FolderRepositories& folders,
                                   std::shared_ptr<const wire::Mirel> mirel) {
  return BuildWorkspacesAt(
      WorkspaceInputsLocked(e, now, scopes, unplaced_waiting, folders, std::move(mirel)));
}

namespace {

std::string RepositoriesLine(size_t n) {
  return n == 1 ? "1 repository" : std::to_string(n) + " repositories";
}

std::string NotOnThisMachine() {
  return "not on " + std::string(platform::kWords.this_machine);
}

std::string OwnerLine(std::string_view id) {
  std::string owner = work::RepositoryOwner(id);
  return owner.empty() ? "no remote" : owner;
}

// The entry's key is the id as given, not its normalized key; callers use b.Key only to detect
// duplicates.
wire::WorkspaceEntry RepositoryEntry(WorkspaceBuilder& b, const std::string& id,
                                     std::string section) {
  wire::WorkspaceEntry en;
  en.key = id;
  en.kind = "repository";
  en.section = std::move(section);
  en.name = b.ShortName(id);
  en.line2 = OwnerLine(id);
  en.repositories = b.Members({id});
  return en;
}

// Draws the workspaces first, in stored order, then the rail repositories that are in none of
// them.
void Kept(WorkspaceBuilder& b) {
  const WorkspaceInputs& in = b.In();
  // Keyed by the workspace's index in in.Workspaces, then by repository key, so the loop below
  // must keep the same indexing.
  const Landing landing = OverlapLanding(in.Workspaces);
  for (size_t i = 0; i < in.Workspaces.size(); ++i) {
    const WorkspaceDef& w = in.Workspaces[i];
    wire::WorkspaceEntry en;
    en.key = w.Key;
    en.kind = "workspace";
    en.section = "kept";
    en.name = w.Name;
    en.editable = true;
    // Any other store, or an empty target, leaves the entry without a mirror.
    if (w.Mirror && w.Mirror->Store == "github" && !w.Mirror->Target.empty()) {
      en.mirror = wire::WorkspaceMirror{.store = w.Mirror->Store, .target = w.Mirror->Target};
    }
    en.repositories = b.Members(w.Repositories);
    auto lands = landing.find(static_cast<int>(i));
    for (wire::WorkspaceRepository& m : en.repositories) {
      b.WithFacts(m);
      // Comes after WithFacts so that members get their facts even in a workspace where nothing
      // lands.
      if (lands == landing.end()) continue;
      auto from = lands->second.find(b.Key(m.id));
      if (from != lands->second.end()) m.moves_here_from = from->second;
    }
    en.line2 = RepositoriesLine(en.repositories.size());
    b.Finish(std::move(en));
  }
  if (!in.Rows) return;
  const Keys by_hand = KeySet(in.KeptByHand);
  // A copy, because ByRecency reorders in place and the rows are shared.
  std::vector<std::string> rail = in.Rows->rail;
  b.ByRecency(rail);
  for (const std::string& id : rail) {
    const std::string& key = b.Key(id);
    if (key.empty() || b.InWorkspace().contains(key) || b.Drawn().contains(key)) continue;
    wire::WorkspaceEntry en = RepositoryEntry(b, id, "kept");
    en.kept_by_hand = by_hand.contains(key);
    b.Finish(std::move(en));
  }
}

constexpr size_t kRecentCap = 5;

void Recent(WorkspaceBuilder& b) {
  // Without a current time there is no horizon to measure against, so the section stays empty.
  if (IsZero(b.In().Now)) return;
  std::vector<std::string> ids;
  Keys met;
  for (const wire::Scope* s : b.ScopeRepositories()) {
    // Only an explicit false goes on: an unset flag means it is not known whether the repository
    // is kept, and a kept one belongs to the section above.
    if (!s->kept || *s->kept) continue;
    const std::string& key = b.Key(s->key);
    if (key.empty() || b.InWorkspace().contains(key) || b.Drawn().contains(key)) continue;
    // The insert stands last so that a scope rejected by the earlier tests does not claim the key;
    // of several scopes with one key, the first to pass is listed.
    if (b.Scratch(s->key) || !b.WithinHorizon(s->key) || !met.insert(key).second) continue;
    ids.push_back(s->key);
  }
  b.ByRecency(ids);
  // Cut only after ordering, so the tail of the recency order is what goes: of eight ids, the last
  // three.
  if (ids.size() > kRecentCap) ids.resize(kRecentCap);
  for (const std::string& id : ids) b.Finish(RepositoryEntry(b, id, "recent"));
}

void NotHere(WorkspaceBuilder& b) {
  struct Row {
    std::string key;
    std::string id;
    std::vector<wire::WorkspaceTeam> teams;
  };
  std::vector<Row> rows;
  // Holds positions in rows, not pointers, since rows may reallocate as it grows. If team A lists
  // x and y and team B lists x, x gets one row with teams A and B, and y one row with A.
  std::map<std::string, size_t, std::less<>> at;
  for (const WorkspaceTeamDef& t : b.In().Teams) {
    for (const std::string& id : t.Repositories) {
      std::string key = work::RepositoryKey(id);
      if (key.empty() || b.Here().contains(key) || b.Drawn().contains(key)) continue;
      auto [it, fresh] = at.try_emplace(key, rows.size());
      if (fresh) rows.push_back(Row{key, id, {}});
      rows[it->second].teams.push_back(wire::WorkspaceTeam{.id = t.ID, .name = t.Name});
    }
  }
  // Pointers into rows are fine from here on, because rows no longer grows. Equal short names are
  // ordered by key, which keeps the order the same from build to build.
  std::vector<std::pair<std::string, Row*>> named;
  for (Row& r : rows) named.emplace_back(b.ShortName(r.id), &r);
  std::stable_sort(named.begin(), named.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second->key < y.second->key;
  });
  for (auto& [name, r] : named) {
    wire::WorkspaceEntry en;
    en.key = r->id;
    en.kind = "repository";
    en.section = "not_here";
    en.name = name;
    en.line2 = NotOnThisMachine();
    en.repositories.push_back(wire::WorkspaceRepository{
        .id = r->id, .name = name, .not_here = true, .line2 = NotOnThisMachine()});
    en.teams = std::move(r->teams);
    // Drawn by hand: Finish would give the entry a last time.
    b.MarkDrawn(r->key);
    b.Append(std::move(en));
  }
}

}  // namespace

WorkspacesBuilt BuildWorkspacesAt(WorkspaceInputs in) {
  WorkspaceBuilder b = NewWorkspaceBuilder(std::move(in));
  Kept(b);
  Recent(b);
  NotHere(b);
  wire::WorkspaceEntry loose;
  loose.key = "loose";
  loose.kind = "loose";
  loose.section = "loose";
  loose.name = "Loose work";
  loose.line2 = "no repository";
  b.Append(std::move(loose));
  UnplacedList unplaced = b.Unplaced();

  WorkspacesBuilt out;
  wire::Workspaces& t = out.Topic;
  t.suggestions = b.Named(b.In().Suggestions);
  // Before the scopes are built (a built topic always holds the machine
  // and loose scopes) the empty record shows nothing, where zero counts
  // would say that nothing waits.
  if (!b.In().Scopes.scopes.empty()) t.needs_you = needsYouWithStrays(b.In().Scopes, b.Entries(), unplaced);
  t.setup = b.SetupWire(b.Setup());
  t.unplaced = b.UnplacedWire(unplaced);
  // Before the rail is read the seen list would call a machine full of
  // repositories empty.
  if (b.In().RailRead) t.seen = b.SeenWire(b.Seen());
  // Reads t.unplaced, so it has to follow the assignment above.
  if (unplaced.Known) t.edit_lead = EditLead(b.In().Workspaces.size(), t.unplaced.has_value());
  // Moves the entries out of the builder, so needs_you, which reads b.Entries(), must be computed
  // before this.
  t.entries = b.TakeEntries();
  // The project manager's line of each entry over its members; none
  // without the project manager's topic.
  for (wire::WorkspaceEntry& en : t.entries) {
    // The loose entry has no repositories and so never gets a line.
    if (en.repositories.empty() || !b.In().Mirel) continue;
    std::vector<std::string> members;
    members.reserve(en.repositories.size());
    for (const wire::WorkspaceRepository& m : en.repositories) members.push_back(m.id);
    en.mirel = planview::mirelWorkspaceLine(b.In().Mirel.get(), members);
  }
  out.Next = b.Flip();
  return out;
}

// Groups by normalized key, so two spellings of one id share a list. Folders come out in map
// order: /a and /b of one repository give {key: [/a, /b]}. Entries with an empty folder or key are
// dropped.
std::map<std::string, std::vector<std::string>, std::less<>> DirectoriesByRepository(
    const FolderRepositories& folders) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& [folder, id] : folders) {
    std::string key = work::RepositoryKey(id);
    if (key.empty() || folder.empty()) continue;
    out[std::move(key)].push_back(folder);
  }
  return out;
}

// The flag is false, with an empty list, when the fence does not belong among the homes.
std::pair<std::vector<std::string>, bool> SessionRowRepositories(
    const std::string& standing, const std::vector<std::string>& members,
    const std::vector<std::string>& homes) {
  std::vector<std::string> fence = work::Fence(standing, members);
  if (!work::BelongsInFence(fence, homes)) return {{}, false};
  return {std::move(fence), true};
}

FolderRepositories WorkingFoldersLocked(engine::Engine& e) {
  FolderRepositories out;
  auto* store = engine::OutputsDb(e.Outputs());
  if (!store) return out;
  std::shared_ptr<const outputs::State> st = store->Snapshot();
  if (!st || !st->WorkingRepositories) return out;
  for (const auto& [session, w] : *st->WorkingRepositories) {
    if (!w || w->RuntimeDir.empty() || !w->Repositories || w->Repositories->empty()) continue;
    const std::string& id = w->Repositories->front().id;
    // When two sessions share a runtime folder, the first one in the shelf's order keeps it.
    if (!id.empty()) out.try_emplace(w->RuntimeDir, id);
  }
  return out;
}

}  // namespace kesh::places
