/*
 * Answers requests to check or apply a whole arrangement of workspaces and to check one typed
 * folder. WorkspaceCheck and WorkspaceApply both turn the request into a Change through
 * ApplyChange and pass it to SaveWorkspaceSet, which either settles it against the stored file or
 * replaces, saves and publishes the set. When picks are asked for, a check goes on to ApplyPicks,
 * which uses the settled members to choose the repository that receives each workspace's
 * instructions. After an apply that brought added folders, AfterWorkspace starts the repository
 * scan.
 */
#include "places/workspace_apply.h"

#include "places/repos_scan.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <variant>

#include "base/strings.h"
#include "engine/engine.h"
#include "onboard/typed_paths.h"
#include "places/rows.h"
#include "places/state.h"
#include "places/workspace_facts.h"
#include "places/workspace_verbs.h"
#include "platform/dirs.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::places {
namespace {

// The refusals about edited workspaces, and the first sentence of those
// about none.
struct PlacedRefusals {
  std::vector<wire::WorkspaceRefusal> located;
  std::string loose;
};

PlacedRefusals PlaceSetRefusals(const workspaces::GroupRefusals& refusals) {
  PlacedRefusals out;
  for (const workspaces::GroupRefusal& r : refusals) {
    // A negative group marks a refusal about the set as a whole. Just the first such sentence is
    // kept, while each refusal with an index is passed on.
    if (r.Group < 0) {
      if (out.loose.empty()) out.loose = r.Sentence;
      continue;
    }
    wire::WorkspaceRefusal w;
    w.in = "workspaces";
    w.index = r.Group;
    w.kind = (r.Kind == "name" || r.Kind == "mirror") ? r.Kind : "other";
    w.sentence = r.Sentence;
    out.located.push_back(std::move(w));
  }
  return out;
}

wire::WorkspaceRefused RefuseSet(const wire::WorkspaceRequest& req, std::string sentence,
                                 std::vector<wire::WorkspaceRefusal> refusals) {
  wire::WorkspaceRefused r;
  r.request = req.type;
  r.sentence = std::move(sentence);
  r.refusals = std::move(refusals);
  return r;
}

// Returns a reference, either into the places state or to a static empty list when no maps are
// set, so the caller must not keep it beyond the lock that guards the state.
const std::vector<MapCheckout>& ApplyMapsOf(const PlacesState& st) {
  static const std::vector<MapCheckout> kNone;
  return st.repositoryMaps ? *st.repositoryMaps : kNone;
}

}  // namespace

std::pair<workspaces::Change, std::vector<wire::WorkspaceRefusal>> ApplyChange(
    const wire::WorkspaceRequest& req) {
  workspaces::Change change;
  for (const wire::WorkspaceApplyEntry& w : req.workspaces) {
    change.Workspaces.push_back({w.key, w.name, w.repositories});
  }
  change.Remove = req.remove;
  const std::string home = platform::HomeDir();
  std::vector<wire::WorkspaceRefusal> refusals;
  for (size_t i = 0; i < req.added.size(); ++i) {
    auto [top, id, sentence] = ReadAddedFolder(req.added[i], home);
    if (!sentence.empty()) {
      // The index is the position in req.added, not in change.Added, which leaves refused folders
      // out. If entries 1 and 2 of four are refused, change.Added holds entries 0 and 3.
      refusals.push_back({"added", static_cast<int64_t>(i), "other", std::move(sentence)});
      continue;
    }
    // ReadAddedFolder gives the top folder first, while the added folder takes the id first.
    change.Added.push_back({std::move(id), std::move(top)});
  }
  return {std::move(change), std::move(refusals)};
}

// Either Sentence is set, or Top and ID both are. Callers test Sentence to tell the two apart.
ResolvedFolder ResolveFolder(std::string_view typed, std::string_view home) {
  ResolvedFolder out;
  if (TrimSpace(typed).empty()) {
    out.Sentence = "Type the path of a git checkout.";
    return out;
  }
  // Set before git is asked, because the refusal below and the one in ReadAddedFolder both name
  // the folder in this form, such as "~/missing" for a path under the home folder.
  out.Shown = onboard::DisplayPath(onboard::ExpandPath(typed, home), home);
  if (Result<std::string> top = onboard::ResolveCheckout(typed, home)) {
    std::optional<workbridge::RepositoryRef> ref = workbridge::repositoryRefOf(*top);
    // A checkout that yields no repository id is refused just like a folder that is no checkout.
    if (ref && !ref->id.empty()) {
      out.Top = *top;
      out.ID = ref->id;
      return out;
    }
  }
  // Why git refused is not the owner's concern: the folder is simply no checkout.
  out.Sentence = out.Shown + " is not a git repository.";
  return out;
}

std::tuple<std::string, std::string, std::string> ReadAddedFolder(
    const wire::WorkspaceAddedFolder& folder, std::string_view home) {
  ResolvedFolder r = ResolveFolder(folder.path, home);
  if (!r.Sentence.empty()) return {"", "", std::move(r.Sentence)};
  // A blank id accepts whatever repository the folder holds. Otherwise the two must be the same
  // repository, and the id returned is the one read from the folder, not the app's spelling.
  if (TrimSpace(folder.id).empty() || work::SameRepository(folder.id, r.ID)) {
    return {std::move(r.Top), std::move(r.ID), ""};
  }
  return {"", "", r.Shown + " is no longer " + work::ShortRepositoryName(folder.id, {}) + "."};
}

WorkspaceSetAnswer SaveWorkspaceSet(engine::Engine& e, const workspaces::Change& change,
                                    bool check_only) {
  WorkspaceSetAnswer ans;
  PlacesState& st = StateOf(e);
  // Taken before the load and held until after the publish, so that two applies cannot both start
  // from the same stored set and have the second save drop the first one's changes. A check writes
  // nothing and skips it.
  std::unique_lock<std::mutex> write(st.workspaceWriteMu, std::defer_lock);
  if (!check_only) write.lock();
  const std::string dir = e.WithLock([&] { return e.ConfigLocked().StateDir; });
  if (dir.empty()) {
    ans.Sentence = "This daemon has nowhere to keep your workspaces, so it cannot make one.";
    return ans;
  }
  Result<workspaces::Store> loaded = workspaces::Load(dir);
  if (!loaded) {
    ans.Sentence = "Kesh could not read your workspaces, so it has changed nothing.";
    return ans;
  }
  if (check_only) {
    // Members come back settled, one list for each workspace of the change, for ApplyPicks to use.
    // Keys stays empty on this path.
    workspaces::Checked c = loaded->CheckSettled(change);
    ans.Refusals = std::move(c.Refusals);
    ans.Members = std::move(c.Members);
    return ans;
  }
  Result<workspaces::Replaced> next =
      loaded->ReplaceWorkspaces(change, workspaces::AtLocal(e.clock().Now()));
  if (!next) {
    // The error may carry a list of refusals or a single one. Both end up as a list, so callers
    // handle one form.
    if (const workspaces::GroupRefusals* list = workspaces::GroupRefusalsOf(next.error())) {
      ans.Refusals = *list;
    } else if (const workspaces::GroupRefusal* one = workspaces::GroupRefusalOf(next.error())) {
      ans.Refusals = {*one};
    }
    // An error that names no refusal must still refuse, never pass for a save.
    if (ans.Refusals.empty()) ans.Sentence = "Kesh could not change your workspaces.";
    return ans;
  }
  if (Status s = st.saveWorkspaceFile(dir, next->Next); !s) {
    const workspaces::Refusal* r = workspaces::RefusalOf(s.error());
    ans.Sentence = r != nullptr ? r->sentence : "Kesh could not save your workspaces.";
    return ans;
  }
  ans.Keys = std::move(next->Keys);
  // Published after the save has succeeded, so a failed write leaves the engine's copy as it was,
  // in step with the file.
  PublishSavedWorkspaces(e, std::move(next->Next));
  return ans;
}

wire::CheckReply WorkspaceCheck(engine::Engine& e, const wire::WorkspaceRequest& req) {
  if (req.type == "folder_check") return FolderChecked(e, req.path);
  auto [change, added] = ApplyChange(req);
  // Runs even when some added folders were refused: the set is then checked without them, and
  // their refusals are reported beside its own.
  WorkspaceSetAnswer ans = SaveWorkspaceSet(e, change, true);
  wire::WorkspaceChecked out;
  PlacedRefusals placed = PlaceSetRefusals(ans.Refusals);
  out.sentence = ans.Sentence;
  // The sentence about the whole set is shown when no edited workspace has a refusal of its own.
  // Refused added folders do not hold it back.
  if (out.sentence.empty() && placed.located.empty()) out.sentence = placed.loose;
  out.refusals = std::move(added);
  out.refusals.insert(out.refusals.end(), placed.located.begin(), placed.located.end());
  if (req.picks) {
    std::vector<std::string> chosen;
    chosen.reserve(req.workspaces.size());
    for (const wire::WorkspaceApplyEntry& w : req.workspaces) chosen.push_back(w.pick);
    // Picks are worked out even when the set was refused, so the app can show them while the owner
    // is still editing.
    auto [picks, receipt] = ApplyPicks(e, change, ans.Members, chosen);
    out.picks = std::move(picks);
    out.receipt = std::move(receipt);
  }
  return out;
}

wire::VerbReply WorkspaceApply(engine::Engine& e, const wire::WorkspaceRequest& req) {
  auto [change, added] = ApplyChange(req);
  // One refused folder stops the whole apply here, before the write lock is taken or the stored
  // file is read.
  if (!added.empty()) return RefuseSet(req, "Nothing was saved.", std::move(added));
  WorkspaceSetAnswer ans = SaveWorkspaceSet(e, change, false);
  if (!ans.OK()) {
    PlacedRefusals placed = PlaceSetRefusals(ans.Refusals);
    std::string sentence = ans.Sentence;
    if (sentence.empty() && placed.located.empty()) sentence = placed.loose;
    // Reached when the refusals all belong to single workspaces and so carry their own sentences.
    if (sentence.empty()) sentence = "Nothing was saved.";
    return RefuseSet(req, std::move(sentence), std::move(placed.located));
  }
  return wire::WorkspaceApplied{std::move(ans.Keys)};
}

bool AfterWorkspace(engine::Engine& e, const wire::WorkspaceRequest& req,
                    const wire::VerbReply& reply, Time now) {
  if (!std::holds_alternative<wire::WorkspaceApplied>(reply) || req.type != "workspace_apply" ||
      req.added.empty()) {
    return false;
  }
  // The hook is copied under the lock and called after its release, so a scan that takes the main
  // mutex does not find it already held.
  std::function<void()> scan = e.WithLock([&] { return StateOf(e).scanRepos; });
  if (scan) {
    scan();
  } else {
    ScanRepos(e, now);
  }
  return true;
}

// Chooses among the members on this machine: a lone member first, then the latest work, then plain
// order. An empty ID means that none of them is here.
WalkPick PickForWalk(const std::vector<std::string>& members, const Keys& on_mac,
                     const std::map<std::string, Time, std::less<>>& last_work) {
  struct Here {
    std::string id;
    Time last;
  };
  std::vector<Here> here;
  bool dated = false;
  for (const std::string& m : members) {
    const std::string key = work::RepositoryKey(m);
    if (!on_mac.contains(key)) continue;
    auto it = last_work.find(key);
    // A member without recorded work gets the zero time, which the sort below places after the
    // dated ones.
    const Time t = it == last_work.end() ? Time{} : it->second;
    dated = dated || !IsZero(t);
    here.push_back({m, t});
  }
  if (here.empty()) return {};
  // This counts all members, not just those here. With two members and one of them here, the
  // reason is about order or recent work instead.
  if (members.size() == 1) return {here.front().id, "its only repository"};
  if (!dated) return {here.front().id, "Kesh picked the first one"};
  // The sort is stable, so members with equal times keep their order: app and api both at 100 give
  // app when app is listed first.
  std::stable_sort(here.begin(), here.end(), [](const Here& a, const Here& b) {
    if (IsZero(a.last) != IsZero(b.last)) return IsZero(b.last);
    return a.last > b.last;
  });
  return {here.front().id, "Kesh picked the one with the most recent work"};
}

std::string PersonsPick(std::string_view pick, const std::vector<std::string>& members,
                        const Keys& on_mac) {
  const std::string key = work::RepositoryKey(pick);
  if (key.empty() || !on_mac.contains(key)) return "";
  for (const std::string& m : members) {
    if (work::SameRepository(m, pick)) return m;
  }
  return "";
}

std::pair<std::vector<wire::WorkspacePick>, std::string> ApplyPicks(
    engine::Engine& e, const workspaces::Change& change,
    const std::vector<std::vector<std::string>>& settled, const std::vector<std::string>& chosen) {
  std::vector<wire::WorkspacePick> picks;
  std::vector<std::string> names;
  e.WithLock([&] {
    PlacesState& st = StateOf(e);
    Checkouts folders = FolderCheckouts(ApplyMapsOf(st), st.extraFolders);
    RowsPtr rows = RowRepositoriesLocked(e);
    Keys on_mac = HereKeys(rows.get(), folders);
    // These folders are not saved yet, so the maps may not know them. They count as present on
    // this machine, and a folder already known for the same repository keeps its path.
    for (const workspaces::AddedFolder& a : change.Added) {
      const std::string key = work::RepositoryKey(a.ID);
      if (key.empty()) continue;
      on_mac.insert(key);
      if (!folders.contains(key) && !a.Path.empty()) folders[key] = Checkout{a.ID, a.Path};
    }
    const std::map<std::string, Time, std::less<>> last = LastWork(rows.get());
    const auto name = [&](std::string_view id) { return Name(rows.get(), id); };
    for (size_t i = 0; i < change.Workspaces.size(); ++i) {
      // settled is empty when the set could not be handled at all, and the members as requested
      // are used then.
      const std::vector<std::string>& members =
          i < settled.size() ? settled[i] : change.Workspaces[i].Repositories;
      WalkPick p = PickForWalk(members, on_mac, last);
      // A choice equal to the computed pick keeps the computed reason. One that is no member, or
      // is not on this machine, leaves the computed pick in place without a refusal.
      if (i < chosen.size() && !TrimSpace(chosen[i]).empty() &&
          !work::SameRepository(chosen[i], p.ID)) {
        if (std::string mine = PersonsPick(chosen[i], members, on_mac); !mine.empty()) {
          p = {std::move(mine), "you picked it"};
        }
      }
      // A workspace with no member here gets no pick, so the index in each pick, not its place in
      // the list, tells which workspace it belongs to.
      if (p.ID.empty()) continue;
      auto f = folders.find(work::RepositoryKey(p.ID));
      names.push_back(SetupRepositoryName(p.ID, name));
      picks.push_back({"workspaces", static_cast<int64_t>(i), p.ID, std::move(p.Reason),
                       f == folders.end() ? "" : f->second.Path});
    }
  });
  std::string receipt = "writes workspaces.json";
  if (!names.empty()) receipt += ", and the instructions to " + JoinAnd(names);
  return {std::move(picks), std::move(receipt)};
}

FolderCheck CheckFolderAt(std::string_view typed, std::string_view home, Time now) {
  FolderCheck out;
  ResolvedFolder r = ResolveFolder(typed, home);
  if (!r.Sentence.empty()) {
    out.Refused = true;
    out.Sentence = std::move(r.Sentence);
    return out;
  }
  std::vector<std::string> parts = {"a git checkout"};
  const std::string owner = work::RepositoryOwner(r.ID);
  // A checkout without an origin leaves this part out and reads "a git checkout · last commit
  // ...".
  if (!owner.empty() && !work::RepositoryOrigin(r.ID).empty()) {
    parts.push_back("origin " + owner + "/" + work::ShortRepositoryName(r.ID, {}));
  }
  if (std::optional<Time> at = onboard::LastCommitAt(r.Top)) {
    parts.push_back("last commit " + AgoWords(*at, now));
    out.LastCommit = *at;
  }
  out.Sentence = Join(parts, " · ");
  // ID and Top are moved last because the sentence above is built from them.
  out.ID = std::move(r.ID);
  out.Path = std::move(r.Top);
  return out;
}

FolderCheck CheckFolder(engine::Engine& e, std::string_view typed) {
  return CheckFolderAt(typed, platform::HomeDir(), e.clock().Now());
}

wire::FolderChecked FolderChecked(engine::Engine& e, std::string_view path) {
  // Runs git, so it comes before the lock is taken.
  FolderCheck c = CheckFolder(e, path);
  wire::FolderChecked out;
  out.ok = !c.Refused;
  out.sentence = c.Sentence;
  if (c.Refused) return out;
  const Time now = e.clock().Now();
  e.WithLock([&] {
    WorkspaceBuilder b = MemberBuilderLocked(e, now);
    wire::WorkspaceRepository m;
    m.id = c.ID;
    RowsPtr rows = b.In().Rows;
    m.name = SetupRepositoryName(c.ID, [&](std::string_view id) { return Name(rows.get(), id); });
    const std::string owner = work::RepositoryOwner(c.ID);
    m.line2 = owner.empty() ? "no remote" : owner;
    b.WithFacts(m);
    // Set after WithFacts, so the folder just checked is the one displayed, whatever the facts
    // filled in. The tag below works the other way round: one from the facts wins.
    m.display = ShowWithHome(c.Path, StateOf(e).homes);
    if (m.tag.empty()) m.tag = "added by you";
    out.repository = std::move(m);
  });
  return out;
}

// Starts from the stored inputs, then sets the time and the folder displays, the latter from both
// the repository maps and the extra folders.
WorkspaceBuilder MemberBuilderLocked(engine::Engine& e, Time now) {
  PlacesState& st = StateOf(e);
  WorkspaceInputs in = StoredWorkspaceInputsLocked(e);
  in.Now = now;
  in.Folders = FolderDisplays(ApplyMapsOf(st), st.extraFolders, st.homes);
  return NewWorkspaceBuilder(std::move(in));
}

}  // namespace kesh::places
