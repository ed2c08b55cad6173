/*
 * Collects the folders that may hold repositories from the registry snapshot, the owner's
 * selection and the workspace store, then publishes one picked checkout per repository with its
 * maps, flowchart rows and pick facts. ScanRepos drives the run: it copies its inputs under the
 * main lock, works with that lock released, and swaps the results into PlacesState in a short
 * locked step. RailRoots supplies the roots, GroupByRepository folds them by id and PickCheckout
 * settles which folder stands for an id. LoadPlaces is the lighter route: it fills in the rail ids
 * and the workspace store, so the place set can be answered before maps exist. The memo keys turn
 * the generations and hashes kept in that shared state into change signals.
 */
#include "places/repos_scan.h"

#include "issuesync/switches.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agentmap/folder.h"
#include "agentmap/observe.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "engine/engine.h"
#include "engine/memo.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "hooks/checkouts.h"
#include "hooks/declarations.h"
#include "onboard/candidates.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/agent_repositories.h"
#include "places/flowchart_rows.h"
#include "places/repository_maps.h"
#include "places/seen_repos.h"
#include "places/workspace_suggestions.h"
#include "places/workspace_verbs.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/keep_out.h"
#include "repos/scratch.h"
#include "repos/worktrees.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"
#include "workspaces/store.h"

namespace kesh::places {
namespace {

// stat follows symbolic links, so a link to a folder counts as a folder. An empty or missing path
// gives false.
bool ReposScanIsDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// canonical needs the path to exist, so a deleted folder gives an empty string, which callers take
// as having no resolved form.
std::string ReposScanResolved(const std::string& p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::canonical(p, ec);
  return ec ? "" : path::Clean(r.string());
}

// Passes on the declaring file itself, not its folder, because KnownRepositoriesRead has to read
// that file. Built-in declarations are dropped, and duplicates stay in since later steps collect
// into sets.
RailInputs RailInputsOf(const registry::State& st) {
  RailInputs in;
  for (const auto& [id, s] : st.Sessions) {
    if (s && !s->Cwd.empty()) in.cwds.push_back(s->Cwd);
  }
  for (const auto& [id, a] : st.Agents) {
    if (!a || a->DeclaredIn.empty()) continue;
    auto [dir, builtin] = builtins::DeclaringDir(a->DeclaredIn);
    if (!builtin && !dir.empty()) in.declared.push_back(a->DeclaredIn);
  }
  return in;
}

// Without a registry the result is an empty state rather than null, so the callers' loops simply
// find nothing.
std::shared_ptr<const registry::State> ReposScanSnapshot(engine::Engine& e) {
  registry::Registry* reg = e.Reg();
  return reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
}

// A lone error keeps its own code. Two errors become one kIoError with their texts on separate
// lines.
std::optional<Error> JoinErrors(const std::optional<Error>& a, const std::optional<Error>& b) {
  if (!a) return b;
  if (!b) return a;
  return Error(Code::kIoError, a->text() + "\n" + b->text());
}

std::vector<MapCheckout> FoldersOf(const wire::RepositoryMaps& maps) {
  std::vector<MapCheckout> out;
  out.reserve(maps.maps.size());
  for (const wire::RepositoryMap& m : maps.maps) out.push_back({m.repository_id, m.path});
  return out;
}

// Works on the encoded bytes, so mapsGen moves when the content changes rather than on each scan.
uint64_t MapsHash(const wire::RepositoryMaps& maps) {
  Result<std::string> bytes = json::Encode(maps);
  return engine::HashOf(bytes ? *bytes : std::string());
}

// The map iterates in path order, so the same facts give the same sum however they were gathered.
uint64_t PickFactsHash(const std::map<std::string, PickFact>& facts) {
  engine::StampHasher h;
  for (const auto& [p, f] : facts) {
    h.Add(p);
    h.Add(std::to_string(f.Declared));
    h.Add(f.ID);
  }
  return h.Sum();
}

std::string CheckoutsKey(const Checkouts& c) {
  engine::StampHasher h;
  for (const auto& [k, v] : c) {
    h.Add(k);
    h.Add(v.ID);
    h.Add(v.Path);
  }
  return std::to_string(h.Sum());
}

}  // namespace

// ---- The pieces -------------------------------------------------------------

std::string RepoOfDeclaration(std::string_view p) {
  const std::string t = std::string(TrimSpace(p));
  if (t.empty()) return "";
  // For example "/w/app/.kesh/team.md" gives "/w/app/.kesh" and then "/w/app", while
  // "/w/app/team.md" gives "/w/app" at once.
  std::string dir = path::Dir(t);
  if (path::Base(dir) == ".kesh") dir = path::Dir(dir);
  if (dir == "." || dir == "/") return "";
  return dir;
}

// main_checkout is handed the file's own folder, which may be the .kesh folder rather than the
// repository root. If it maps "/w/app-2" to "/w/app", then "/w/app-2/a.md" becomes "/w/app/a.md",
// so declarations seen from several checkouts fold into one file.
std::string DeclaringFile(const std::string& p, const MainCheckoutFn& main_checkout) {
  if (!main_checkout || p.empty()) return p;
  const std::string dir = path::Dir(p);
  return path::Join(main_checkout(dir), path::Base(p));
}

// Selected folders and those in also are taken without reading a declaration. A declared folder
// has to earn its place: its file must be readable and yield at least one name.
KnownRead KnownRepositoriesRead(const onboard::Selection& selection,
                                const std::vector<std::string>& declared, const NamesOfFn& names,
                                const MainCheckoutFn& main_checkout,
                                const std::vector<std::string>& also) {
  KnownRead out;
  std::set<std::string> added;
  // Has a side effect besides the answer: the first private folder met is recorded as the error,
  // and the listing carries on without it.
  auto kept_out = [&](const std::string& folder) {
    if (!outputs::KeepOut(folder)) return false;
    if (!out.err) {
      out.err = Error(Code::kPermissionDenied,
                      fmt::format("{}: a listing does not read inside a private folder", folder));
    }
    return true;
  };
  auto add = [&](const std::string& raw) {
    const std::string f = std::string(TrimSpace(raw));
    // The private test comes before the declined one, so a private folder is reported even if it
    // was also declined.
    if (f.empty() || kept_out(f) || selection.IsDeclined(f)) return;
    added.insert(f);
  };
  for (const std::string& r : selection.Writable()) add(r);
  for (const std::string& r : also) add(r);
  std::set<std::string> read;
  for (const std::string& d : declared) {
    // Tested on the raw declaration, before main_checkout or names is asked anything about it. The
    // resolved folder is tested again inside add.
    if (kept_out(d)) continue;
    const std::string file = DeclaringFile(d, main_checkout);
    const std::string folder = RepoOfDeclaration(file);
    // A folder already added needs no proof from a file, which saves the read. The file is marked
    // as read before names is called, so a failing file is tried once however many agents share
    // it.
    if (folder.empty() || added.contains(std::string(TrimSpace(folder))) || read.contains(file)) continue;
    read.insert(file);
    Result<std::vector<std::string>> got =
        names ? names(file) : Result<std::vector<std::string>>(std::vector<std::string>{});
    if (!got) {
      const Error& err = got.error();
      // A declaration that is gone, or whose path now runs through a plain file, just declares
      // nothing. Other failures must surface, because the caller turns err into an unknown place
      // set instead of quietly dropping a repository.
      const bool missing = err.code() == Code::kNotFound ||
                           err.text().find("not a directory") != std::string::npos;
      if (!out.err && !missing && !selection.IsDeclined(folder)) {
        out.err = Error(Code::kIoError, fmt::format("agent declaration {}: {}", file, err.text()))
                      .WithCause(err);
      }
      continue;
    }
    // A file that reads well but names nobody does not make its folder a known repository.
    if (!got->empty()) add(folder);
  }
  out.folders.assign(added.begin(), added.end());
  return out;
}

// Wider than the rail: session folders join in, and declared folders need no names. Private
// folders are dropped here without an error. The scratch test applies to session folders alone, so
// a scratch folder that was selected stays in.
std::vector<std::string> ScanRoots(const std::vector<std::string>& cwds,
                                   const std::vector<std::string>& selected,
                                   const std::vector<std::string>& declared) {
  std::set<std::string> out;
  auto add = [&](const std::string& raw) {
    const std::string f = std::string(TrimSpace(raw));
    if (!f.empty() && !outputs::KeepOut(f)) out.insert(f);
  };
  for (const std::string& c : cwds) {
    if (!c.empty() && !outputs::IsScratch(c)) add(c);
  }
  for (const std::string& s : selected) add(s);
  for (const std::string& d : declared) add(RepoOfDeclaration(d));
  return {out.begin(), out.end()};
}

std::function<bool(std::string_view)> DeclinedRoots(const onboard::Selection& selection) {
  if (selection.declined.empty()) return nullptr;
  // Shared with the returned function, which can therefore outlive the selection it was built
  // from.
  auto set = std::make_shared<std::set<std::string>>();
  auto put = [&](const std::string& raw) {
    const std::string t = std::string(TrimSpace(raw));
    if (t.empty()) return;
    // Both spellings go in, the cleaned one and the one with links resolved. The cleaned form
    // still matches after the folder itself is deleted.
    set->insert(path::Clean(t));
    const std::string r = ReposScanResolved(t);
    if (!r.empty()) set->insert(r);
  };
  for (const onboard::DeclinedRepo& d : selection.declined) {
    put(d.path);
    if (TrimSpace(d.path).empty()) continue;
    // Declining a repository also covers its worktrees, which live at other paths and would
    // otherwise still be listed.
    for (const std::string& w : outputs::WorktreesOf(std::string(TrimSpace(d.path)))) put(w);
  }
  return [set](std::string_view folder) {
    const std::string t = std::string(TrimSpace(folder));
    if (t.empty()) return false;
    // The text lookup comes first, so the file system is touched only on a miss. Matching is by
    // whole path: a subfolder of a declined root is not itself declined.
    if (set->contains(path::Clean(t))) return true;
    const std::string r = ReposScanResolved(t);
    return !r.empty() && set->contains(r);
  };
}

RailRead RailRoots(const std::string& state_dir, const std::vector<std::string>& declared,
                   hooks::StandingPass& pass) {
  RailRead out;
  std::optional<Error> sel_err;
  Result<std::shared_ptr<const onboard::Selection>> sel = onboard::LoadSelectionCached(state_dir);
  if (sel && *sel) {
    out.selection = *sel;
  } else {
    if (!sel) sel_err = sel.error();
    // An empty selection stands in, so declarations are still read and out.selection is never
    // null. The error is kept apart and joined at the end.
    out.selection = std::make_shared<const onboard::Selection>();
  }
  std::vector<std::string> also;
  // A store that cannot be read leaves also empty and does not enter out.err. LoadPlaces records
  // that failure in its own flag.
  Result<std::shared_ptr<const workspaces::Store>> store = workspaces::LoadCached(state_dir);
  if (store && *store) {
    std::vector<std::string> seen;
    for (const onboard::SeenRepo& s : out.selection->seen) seen.push_back(s.path);
    also = (*store)->MemberCheckouts(seen, workbridge::RepositoryIDOf);
  }
  // The lambdas borrow pass, which is fine because they are used only during this call.
  KnownRead known = KnownRepositoriesRead(
      *out.selection, declared, [&pass](const std::string& p) { return pass.Names(p); },
      [&pass](const std::string& p) { return pass.ReadFrom(p); }, also);
  out.roots = std::move(known.folders);
  out.err = JoinErrors(sel_err, known.err);
  return out;
}

// order keeps ids as first met, and byID keeps the ref of the first root. If "/w/a" and "/w/b"
// share an id, the result is one entry with two candidates.
Grouped GroupByRepository(const std::vector<std::string>& roots, const RefForFn& ref_for) {
  Grouped g;
  for (const std::string& root : roots) {
    agentmap::RepositoryRef ref = ref_for(root);
    auto it = g.byID.find(ref.id);
    if (it == g.byID.end()) {
      g.order.push_back(ref.id);
      it = g.byID.emplace(ref.id, RepoIdentity{.ref = ref}).first;
    }
    // The root is kept beside the checkout path because preferences are matched on the root, while
    // the path is what gets picked.
    it->second.candidates.push_back({root, ref.path});
  }
  return g;
}

// Declaring files are reduced to their folders so that they compare with a candidate's root.
CheckoutPreference CheckoutEvidence(const std::vector<std::string>& selected,
                                    const std::vector<std::string>& declared) {
  CheckoutPreference p;
  for (const std::string& s : selected) p.selected.insert(s);
  for (const std::string& d : declared) {
    const std::string r = RepoOfDeclaration(d);
    if (!r.empty()) p.declared.insert(r);
  }
  return p;
}

// The candidates come by value, so sorting them leaves the caller's group as it was. With "/w/a"
// and "/w/b" and no choice made, "/w/b" wins if it alone is declared, and "/w/a" wins if neither
// has a preference.
std::string PickCheckout(const std::string& chosen, std::vector<CheckoutCandidate> candidates,
                         const CheckoutPreference& pref) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CheckoutCandidate& a, const CheckoutCandidate& b) {
                     return a.path < b.path;
                   });
  // The chosen path is not required to be among the candidates. Once its folder is gone, the
  // choice falls through to the rules below.
  if (!chosen.empty() && ReposScanIsDir(chosen)) return chosen;
  for (const CheckoutCandidate& c : candidates) {
    if (pref.selected.contains(c.root)) return c.path;
  }
  for (const CheckoutCandidate& c : candidates) {
    if (pref.declared.contains(c.root)) return c.path;
  }
  return candidates.empty() ? "" : candidates.front().path;
}

std::map<std::string, PickFact> PickFactsFor(const std::vector<std::string>& paths,
                                             const IDOfFn& id_of) {
  std::map<std::string, PickFact> out;
  for (const std::string& p : paths) {
    onboard::PickedEvidence ev = onboard::PickEvidence(p);
    // Keyed by the path the evidence reports, not the input, so two inputs with the same evidence
    // path give one fact and id_of is asked once.
    if (!ev.ok || out.contains(ev.path)) continue;
    out[ev.path] = PickFact{.Declared = ev.declared, .ID = std::string(TrimSpace(id_of ? id_of(ev.path) : std::string()))};
  }
  return out;
}

// Joins the rail ids, the workspaces' repositories and the store's kept ids. A null store adds
// nothing.
std::optional<Keys> PlaceSet(const std::vector<std::string>* rail, const workspaces::Store* store,
                             bool read_failed) {
  if (!rail || read_failed) return std::nullopt;
  std::vector<std::string> ids = *rail;
  if (store) {
    for (const workspaces::Workspace& w : store->Workspaces) {
      ids.insert(ids.end(), w.Repositories.begin(), w.Repositories.end());
    }
    for (const std::string& k : store->KeptIDs()) ids.push_back(k);
  }
  Keys keys = KeySet(ids);
  // An empty set is reported as unknown; otherwise a filter built on it would hide every
  // repository.
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::optional<Keys> PlaceSetLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  std::vector<std::string> rail;
  const std::vector<std::string>* railp = nullptr;
  // Maps published by a scan outrank the rail ids from LoadPlaces, which serve only until the
  // first scan has stored its maps.
  if (st.mapsRecord) {
    for (const wire::RepositoryMap& m : st.mapsRecord->maps) rail.push_back(m.repository_id);
    railp = &rail;
  } else if (st.placeRail) {
    railp = &*st.placeRail;
  }
  return PlaceSet(railp, st.workspaceStore.get(), st.workspacesReadFailed || st.railReadFailed);
}

namespace {

// The keys of PlaceSetLocked, borrowed from the texts it holds rather than
// copied: the set is asked on every build and ids can be a million bytes
// long. Built in place and never moved, so its views stay good.
struct placeKeys {
  // These two pointers keep the viewed strings alive after the engine moves on to newer maps or
  // another store.
  std::shared_ptr<const wire::RepositoryMaps> maps;
  std::shared_ptr<const workspaces::Store> store;
  std::vector<std::string> rail;
  std::vector<std::string> kept;
  work::KeyViews keys;
};

// None while the set is unknown or empty.
std::shared_ptr<const placeKeys> placeKeysLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  // Must reject the same states as PlaceSet does, or the stamp and the filter would disagree with
  // the set.
  if (!(st.mapsRecord || st.placeRail) || st.workspacesReadFailed || st.railReadFailed) {
    return nullptr;
  }
  auto out = std::make_shared<placeKeys>();
  if (st.mapsRecord) {
    out->maps = st.mapsRecord;
    for (const wire::RepositoryMap& m : out->maps->maps) out->keys.Add(m.repository_id);
  } else {
    // Copied before any view is taken: LoadPlaces may replace placeRail while a returned filter is
    // still in use.
    out->rail = *st.placeRail;
    for (const std::string& id : out->rail) out->keys.Add(id);
  }
  if (st.workspaceStore) {
    out->store = st.workspaceStore;
    for (const workspaces::Workspace& w : out->store->Workspaces) {
      for (const std::string& id : w.Repositories) out->keys.Add(id);
    }
    out->kept = out->store->KeptIDs();
    for (const std::string& id : out->kept) out->keys.Add(id);
  }
  if (out->keys.empty()) return nullptr;
  return out;
}

}  // namespace

uint64_t PlaceSetStampLocked(engine::Engine& e) {
  const std::shared_ptr<const placeKeys> set = placeKeysLocked(e);
  if (!set) return WordHash("unknown");
  // A word a step: the keys can be many megabytes.
  uint64_t h = WordHash("known");
  // The multiplication makes position count as well as content, so this relies on Keys() giving
  // equal sets in the same order.
  for (std::string_view k : set->keys.Keys()) h = (h ^ WordHash(k)) * kFnv64Prime + k.size();
  return h;
}

std::function<bool(std::string_view)> PlacesLocked(engine::Engine& e) {
  std::shared_ptr<const placeKeys> set = placeKeysLocked(e);
  if (!set) return nullptr;
  // The function owns the set, so it can be called after the main mutex is released and keeps
  // answering from that moment's places.
  return [set = std::move(set)](std::string_view id) { return set->keys.ContainsKeyOf(id); };
}

// ---- The scan ---------------------------------------------------------------

void ScanRepos(engine::Engine& e, Time now) {
  PlacesState& st = StateOf(e);
  e.WithScanLock([&] {
    std::shared_ptr<const registry::State> snap;
    std::string dir;
    std::vector<WorkspaceTeamDef> teams;
    // Taken in one locked step, so the snapshot, the state folder and the teams belong to the same
    // moment.
    e.WithLock([&] {
      snap = ReposScanSnapshot(e);
      dir = e.ConfigLocked().StateDir;
      teams = WorkspaceTeamsLocked(e);
    });
    // Read outside the main lock, which it takes itself.
    const std::string plugin_dir = e.Rulebook().BuiltInPluginDir();
    const RailInputs in = RailInputsOf(*snap);
    // Only the sessions' folders are noted: the daemon's own working folder
    // is no repository the owner was seen working in.
    (void)NoteSeenRepos(dir, snap.get(), "", st.seenCwds, now);
    // One pass serves the whole run, so the rail, the mirror switches and the flowchart scan share
    // its answers about checkouts.
    hooks::StandingPass pass;
    RailRead rail = RailRoots(dir, in.declared, pass);
    const std::vector<std::string> selected = rail.selection->Writable();
    const std::vector<std::string> scan_roots = ScanRoots(in.cwds, selected, in.declared);
    // A second look only when the workspaces moved under the first.
    const auto read_from = [&pass](const std::string& root) { return pass.ReadFrom(root); };
    if (issuesync::recordMirrorSwitchesOnce(e.Mirror().Host(), rail.roots, read_from, now)) {
      (void)issuesync::recordMirrorSwitchesOnce(e.Mirror().Host(), rail.roots, read_from, now);
    }
    ScanSessionRepositories(e, *snap);
    Grouped grouped = GroupByRepository(rail.roots);
    builtInRows built_ins{.st = snap, .pluginDir = plugin_dir, .known = grouped.byID};
    auto rows = std::make_shared<const std::vector<wire::FlowchartRow>>(scanFlowcharts(
        scan_roots, dir, now, DeclinedRoots(*rail.selection), &pass, &built_ins));
    const uint64_t scan_key = FlowchartRowsKey(*rows);
    const CheckoutPreference pref = CheckoutEvidence(selected, in.declared);

    std::vector<agentmap::RepoInput> inputs;
    inputs.reserve(grouped.order.size());
    for (const std::string& id : grouped.order) {
      // order and byID are filled together in GroupByRepository, so at() finds the id.
      const RepoIdentity& ident = grouped.byID.at(id);
      const std::string at =
          PickCheckout(st.agentMaps->SelectedPath(dir, id), ident.candidates, pref);
      inputs.push_back(agentmap::RepoInputAt(ident.ref, at));
    }
    agentmap::Jobs* jobs = MapJobs(e);
    auto [maps, observed] = st.agentMaps->Observe(dir, inputs, jobs);

    // Read before the workspaces are scanned and handed to AdoptWorkspaces below. Taken later, it
    // would already include a change made during the scan, and that change could not be told
    // apart.
    const uint64_t generation = WorkspaceGenerationNow(e);
    WorkspaceScan ws = ScanWorkspaces(dir, rail.roots, teams);
    std::vector<std::string> extra_paths = ws.File->AddedPaths();
    // Set aside before the seen folders are appended: the extra folders cover added and seen
    // paths, but pick facts cover added and selected ones.
    const std::vector<std::string> added = extra_paths;
    for (const onboard::SeenRepo& s : rail.selection->seen) extra_paths.push_back(s.path);
    Checkouts extra = MemberFolders(extra_paths, workbridge::RepositoryIDOf);
    std::string extra_key = CheckoutsKey(extra);
    std::vector<std::string> pick_paths = added;
    pick_paths.insert(pick_paths.end(), selected.begin(), selected.end());
    std::map<std::string, PickFact> picks = PickFactsFor(pick_paths, workbridge::RepositoryIDOf);
    // This hash and the one for the maps are taken now because both values are moved from further
    // down.
    const uint64_t picks_key = PickFactsHash(picks);
    const uint64_t maps_key = MapsHash(maps);

    // Built before the lock is taken, so publishing under it is a matter of swapping pointers.
    auto record = std::make_shared<const wire::RepositoryMaps>(std::move(maps));
    auto folders = std::make_shared<const std::vector<MapCheckout>>(FoldersOf(*record));
    bool started_failing = false;
    e.WithLock([&] {
      st.mapsRecord = record;
      st.repositoryMaps = folders;
      // Must be worked out before the flag below is overwritten. It is true only on the change
      // from good to failing, so three failing scans in a row log once.
      started_failing = rail.err.has_value() && !st.railReadFailed;
      st.railReadFailed = rail.err.has_value();
      st.flowchartRows = rows;
      // The zero test makes the first scan count even if its key equals the initial scanKey. From
      // then on a scan with unchanged rows leaves the generation alone, and whatever is memoised
      // on "scan" stays valid.
      if (scan_key != st.scanKey || st.scanGen == 0) {
        st.scanKey = scan_key;
        ++st.scanGen;
      }
      if (maps_key != st.mapsKeyAt || st.mapsGen == 0) {
        st.mapsKeyAt = maps_key;
        ++st.mapsGen;
      }
      st.repositoryInputs = std::move(observed);
      st.pickFacts = std::move(picks);
      st.pickFactsKey = picks_key;
      // Dropped in the same locked step that swaps the rows, so a reader cannot pair new rows with
      // what was held for the old ones.
      st.rowRepos.reset();
    });
    if (started_failing) Log(std::string(kPlacesUnknownLog) + rail.err->text());

    const bool clean = !ws.Err.has_value();
    // The extra folders are replaced only if the workspaces were adopted and read without error.
    // Otherwise the earlier folders and their key stay, and they stay together, since the
    // "folders" memo key depends on that key.
    if (AdoptWorkspaces(e, generation, std::move(ws.File), std::move(ws.Suggestions),
                        std::move(ws.Evidence), ws.Err) &&
        clean) {
      e.WithLock([&] {
        st.extraFolders = std::move(extra);
        st.extraFoldersKey = std::move(extra_key);
      });
    }
    // Comes last, when the run's results are already stored, and still under the scan lock.
    e.Needs().ScanWork(now);
  });
}

void RescanRepos(engine::Engine& e, Time now) {
  // Has to precede the scan, which takes its snapshot from the model.
  if (registry::Registry* reg = e.Reg()) reg->Model().Invalidate();
  ScanRepos(e, now);
}

// Picks no checkout and observes no maps; the repository ids alone are enough to answer the place
// set.
void LoadPlaces(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  std::shared_ptr<const registry::State> snap;
  std::string dir;
  e.WithLock([&] {
    snap = ReposScanSnapshot(e);
    dir = e.ConfigLocked().StateDir;
  });
  const RailInputs in = RailInputsOf(*snap);
  hooks::StandingPass pass;
  RailRead rail = RailRoots(dir, in.declared, pass);
  Grouped grouped = GroupByRepository(rail.roots);
  Result<std::shared_ptr<const workspaces::Store>> store = workspaces::LoadCached(dir);
  e.WithLock([&] {
    st.placeRail = grouped.order;
    st.railReadFailed = rail.err.has_value();
    // A failed read keeps the earlier store in place, but this flag makes the place set unknown
    // until a read succeeds.
    st.workspacesReadFailed = !store.has_value();
    st.workspacesReadWhy = store ? std::string() : store.error().text();
    if (store && *store) st.workspaceStore = *store;
    // Set on failure too: it says that a read was attempted, not that it worked.
    st.workspacesRead = true;
  });
}

// The functions hold a reference to the engine and read its state when asked, so the engine must
// outlive them. The "places" one calls a Locked function and so needs the main mutex held.
void InstallReposMemoKeys(engine::Engine& e) {
  e.Needs().SetMemoKey("scan", [&e] { return StateOf(e).scanGen; });
  e.Needs().SetMemoKey("maps", [&e] { return static_cast<uint64_t>(StateOf(e).mapsGen); });
  e.Needs().SetMemoKey("folders", [&e] {
    const PlacesState& st = StateOf(e);
    // Covers both sources of folders: the stamp moves when the maps change or when the extra
    // folders do.
    return engine::HashOf(std::to_string(st.mapsGen), st.extraFoldersKey);
  });
  e.Needs().SetMemoKey("places", [&e] { return PlaceSetStampLocked(e); });
  e.Needs().SetMemoKey("picks", [&e] { return StateOf(e).pickFactsKey; });
  // What the onboard topic's repositories part reads of the scan: whether
  // it still looks, and the suggestion it shows.
  e.Needs().SetMemoKey("onboard_places", [&e] {
    const PlacesState& st = StateOf(e);
    engine::StampHasher h;
    h.Add(std::string(st.workspacesRead ? "read" : "unread"));
    // Only emptiness counts for the maps and the rail: going from no repository to one moves the
    // stamp, going from two to three does not.
    h.Add(std::string(st.repositoryMaps && !st.repositoryMaps->empty() ? "maps" : "-"));
    h.Add(std::string(st.placeRail && !st.placeRail->empty() ? "rail" : "-"));
    // Only the first suggestion is shown, so changes further down the list leave the stamp as it
    // is.
    if (!st.workspaceSuggestions.empty()) {
      h.Add(json::Encode(st.workspaceSuggestions.front()).value_or(""));
    }
    return h.Sum();
  });
}

}  // namespace kesh::places
