/*
 * Applies a whole set of workspace edits, creations and removals to a store in one go, giving
 * either the next store or an error and leaving the given store as it was. The deciding happens in
 * settle, which works on copies and mints no key; CheckSettled exposes its outcome as a dry run,
 * while ReplaceWorkspaces runs the same settling and only then mints keys, merges added folders
 * and builds the next store. SaveWorkspaces feeds new groups through that path and narrows a list
 * of refusals to one. Refusals travel as typed details on an Error and are read back from there.
 */
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/strings.h"
#include "work/core/repository.h"
#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

namespace kesh::workspaces {
namespace {

constexpr std::string_view kSetGone = "That workspace is no longer here.";
constexpr std::string_view kSetConflict = "Kesh could not change your workspaces.";
constexpr std::string_view kSetNeedsName = "A workspace needs a name.";
constexpr std::string_view kSetNeedsRepository = "Select at least one repository.";

// One refusal and a list have separate detail types, so a reader looking for one does not find the
// other; both derive from Refusal, which carries the sentence.
struct GroupRefusalDetail : Refusal {
  GroupRefusal refusal;
};
struct GroupRefusalsDetail : Refusal {
  GroupRefusals refusals;
};

// Keeps at most one refusal per edited group, and one per stored key for
// the refusals about no edited group, in the order they were found.
class refusalLog {
 public:
  // The first refusal of a group wins and later ones are dropped silently, so the order of the
  // checks in settle decides what the user reads. With an index of 0 or more the key plays no part
  // in this; with -1 the key alone does.
  void record(int index, const std::string& key, std::string_view kind, std::string_view sentence) {
    if (index >= 0) {
      if (!groups_.insert(index).second) return;
    } else if (!stored_.insert(key).second) {
      return;
    }
    list_.push_back({index, key, std::string(kind), std::string(sentence)});
  }
  bool refused(int index) const { return groups_.contains(index); }
  bool empty() const { return list_.empty(); }
  // Skips both sets, so nothing here stops a second fallback; settle calls it only while the list
  // is empty.
  void fallback() { list_.push_back(kFallbackRefusal); }
  GroupRefusals take() { return std::move(list_); }

 private:
  std::set<int> groups_;
  std::set<std::string> stored_;
  GroupRefusals list_;
};

// On has to be tested first, because the second half dereferences the optional mirror.
bool mirrorsToMember(const Workspace& ws) {
  return On(ws.Mirror) && internal::holds(ws.Repositories, ws.Mirror->Target);
}

}  // namespace

Error GroupRefusalError(GroupRefusal refusal) {
  auto d = std::make_shared<GroupRefusalDetail>();
  // Copied before the refusal is moved into the detail on the next line.
  d->sentence = refusal.Sentence;
  d->refusal = std::move(refusal);
  // The Error on the left is built before the argument of WithDetail is, so d->sentence is read
  // while d still owns the detail.
  return Error(Code::kFailedPrecondition, d->sentence).WithDetail(std::move(d));
}

Error GroupRefusalsError(GroupRefusals refusals) {
  auto d = std::make_shared<GroupRefusalsDetail>();
  // An empty list gives an error with an empty text instead of reading a front that does not
  // exist.
  if (!refusals.empty()) d->sentence = refusals.front().Sentence;
  d->refusals = std::move(refusals);
  return Error(Code::kFailedPrecondition, d->sentence).WithDetail(std::move(d));
}

// The result points into the detail that err carries, so it must not be used once that detail is
// gone.
const GroupRefusal* GroupRefusalOf(const Error& err) {
  const auto* d = As<GroupRefusalDetail>(err);
  return d == nullptr ? nullptr : &d->refusal;
}

const GroupRefusals* GroupRefusalsOf(const Error& err) {
  const auto* d = As<GroupRefusalsDetail>(err);
  return d == nullptr ? nullptr : &d->refusals;
}

namespace internal {

// Order does not matter, and ids are compared through holds, so two spellings of one repository
// match. Two empty lists are the same.
bool sameMembers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& id : a) {
    if (!holds(b, id)) return false;
  }
  return true;
}

bool storedHolds(const Store& store, std::string_view key, std::string_view id) {
  // settle passes an empty key for a new workspace, which held nothing before the change.
  if (key.empty()) return false;
  for (const Workspace& ws : store.Workspaces) {
    if (ws.Key == key) return holds(ws.Repositories, id);
  }
  return false;
}

// Winners are chosen from the untouched lists and the losses applied afterwards, so one decision
// cannot sway the next. Example: stored App {a, b} and Docs edited to {c, b}: b is held by entries
// 0 and 1, only Docs is explicit and wins, and App is left with {a}. No entry is dropped or moved,
// even when it ends up empty; settle relies on that.
std::vector<entry> exclusive(std::vector<entry> entries) {
  // Holders of each repository key, keys in the order first met.
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> holders;
  for (size_t e = 0; e < entries.size(); ++e) {
    for (const std::string& id : entries[e].ws.Repositories) {
      std::string key = work::RepositoryKey(id);
      auto [it, fresh] = holders.try_emplace(key);
      if (fresh) order.push_back(key);
      // Entries are visited in rising order, so comparing with the last holder is enough to count
      // an entry once when it lists a repository twice.
      if (it->second.empty() || it->second.back() != e) it->second.push_back(e);
    }
  }
  std::vector<std::set<std::string>> lost(entries.size());
  for (const std::string& key : order) {
    const std::vector<size_t>& held = holders[key];
    if (held.size() < 2) continue;
    std::vector<size_t> candidates;
    for (size_t e : held) {
      if (entries[e].isExplicit) candidates.push_back(e);
    }
    // Stored workspaces that already share a repository keep sharing it until an edit touches it.
    if (candidates.empty()) continue;
    std::vector<size_t> mirroring;
    for (size_t e : candidates) {
      const Workspace& ws = entries[e].ws;
      if (On(ws.Mirror) && work::RepositoryKey(ws.Mirror->Target) == key) mirroring.push_back(e);
    }
    // With two or more edited holders mirroring to this repository, taking it from either would
    // cost that one its mirror target, so every holder keeps it.
    if (mirroring.size() >= 2) continue;
    // Candidates are in entry order, so without a mirror the first edited workspace in store order
    // wins, and new ones come last.
    const size_t winner = mirroring.empty() ? candidates.front() : mirroring.front();
    for (size_t e : held) {
      if (e != winner) lost[e].insert(key);
    }
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    if (lost[e].empty()) continue;
    std::erase_if(entries[e].ws.Repositories,
                  [&](const std::string& id) { return lost[e].contains(work::RepositoryKey(id)); });
  }
  return entries;
}

// The stored members have to come from noted, because by now exclusive has given them to the new
// entry: stored "My Docs" {c, d} repeated by a new "my docs" {d, c} is already empty here. noted
// is read by position, so entries must still stand in the order in which it was taken.
std::vector<entry> sentAgain(std::vector<entry> entries,
                             const std::vector<std::vector<std::string>>& noted) {
  std::vector<bool> matched(entries.size(), false);
  std::vector<bool> gone(entries.size(), false);
  for (size_t n = 0; n < entries.size(); ++n) {
    const entry& fresh = entries[n];
    // Only new entries can repeat a stored one: explicit, without a key, and with a repository
    // left after the moves.
    if (!fresh.isExplicit || !fresh.ws.Key.empty() || fresh.ws.Repositories.empty()) continue;
    const std::string folded = FoldName(fresh.ws.Name);
    for (size_t s = 0; s < entries.size(); ++s) {
      const entry& stored = entries[s];
      if (stored.isExplicit || matched[s] || gone[s]) continue;
      if (FoldName(stored.ws.Name) != folded) continue;
      if (s >= noted.size() || !sameMembers(noted[s], fresh.ws.Repositories)) continue;
      matched[s] = true;
      // A copy, since fresh refers into entries. It keeps the new name, members, update time and
      // group index, and takes over what identifies the stored workspace.
      entry repeat = fresh;
      repeat.ws.Key = stored.ws.Key;
      repeat.ws.Created = stored.ws.Created;
      repeat.ws.Mirror = stored.ws.Mirror;
      repeat.hadTarget = stored.hadTarget;
      // Written into the stored entry's slot, so the workspace keeps its place in the list. It is
      // explicit from here on.
      entries[s] = std::move(repeat);
      gone[n] = true;
      break;
    }
  }
  std::vector<entry> out;
  out.reserve(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!gone[e]) out.push_back(std::move(entries[e]));
  }
  return out;
}

std::vector<Added> mergeAdded(const std::vector<Added>& stored,
                              const std::vector<AddedFolder>& added,
                              const std::vector<Workspace>& settled, const LocalTime& now) {
  std::set<std::string> members;
  for (const Workspace& ws : settled) {
    for (const std::string& id : ws.Repositories) members.insert(work::RepositoryKey(id));
  }
  // Starts from all stored entries and only changes or appends, which is why none is lost when its
  // repository leaves every workspace.
  std::vector<Added> out = stored;
  for (const AddedFolder& folder : added) {
    const std::string key = work::RepositoryKey(folder.ID);
    const std::string path(TrimSpace(folder.Path));
    if (key.empty() || path.empty() || !members.contains(key)) continue;
    bool found = false;
    // Searches the entries appended in this loop as well, so a second folder for one repository
    // changes the path instead of adding a twin. The ID and time of the entry stay.
    for (Added& a : out) {
      if (work::RepositoryKey(a.ID) == key) {
        a.Path = path;
        found = true;
        break;
      }
    }
    if (!found) out.push_back({std::string(TrimSpace(folder.ID)), path, now});
  }
  return out;
}

settled settle(const Store& store, const Change& change, const LocalTime& now) {
  refusalLog log;
  const size_t n = change.Workspaces.size();

  std::set<std::string> removed;
  for (const std::string& given : change.Remove) {
    const std::string key(TrimSpace(given));
    for (const Workspace& ws : store.Workspaces) {
      if (ws.Key == key) {
        // Only keys the store has are noted; an unknown key to remove is ignored, not refused.
        removed.insert(key);
        break;
      }
    }
  }

  std::vector<std::string> keys(n);
  std::vector<std::string> names(n);
  std::vector<std::vector<std::string>> repos(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = std::string(TrimSpace(change.Workspaces[i].Key));
    names[i] = std::string(TrimSpace(change.Workspaces[i].Name));
    repos[i] = dedupeRepositories(change.Workspaces[i].Repositories);
  }
  const auto group = [](size_t i) { return static_cast<int>(i); };

  // Each stored key claimed by the edited workspace that names it.
  std::map<std::string, size_t> claimed;
  for (size_t i = 0; i < n; ++i) {
    if (keys[i].empty()) continue;
    const bool stored = std::any_of(store.Workspaces.begin(), store.Workspaces.end(),
                                    [&](const Workspace& ws) { return ws.Key == keys[i]; });
    if (!stored) {
      log.record(group(i), keys[i], "other", kSetGone);
    } else if (claimed.contains(keys[i]) || removed.contains(keys[i])) {
      // The earlier group keeps its claim and only the later one is refused. A key that is both
      // edited and removed ends here too.
      log.record(group(i), keys[i], "other", kSetConflict);
    } else {
      claimed[keys[i]] = i;
    }
  }

  // Two edited workspaces may list one repository only when both already held it.
  std::map<std::string, size_t> firstListed;
  for (size_t i = 0; i < n; ++i) {
    // The repositories of a refused group do not count, so it cannot drag a later group into a
    // conflict.
    if (log.refused(group(i))) continue;
    for (const std::string& id : repos[i]) {
      const std::string key = work::RepositoryKey(id);
      auto it = firstListed.find(key);
      if (it == firstListed.end()) {
        firstListed.emplace(key, i);
        continue;
      }
      // A new workspace has an empty key and so fails this test: a new group listing c before an
      // edit of Docs, which already held c, gets Docs refused.
      if (storedHolds(store, keys[it->second], id) && storedHolds(store, keys[i], id)) continue;
      log.record(group(i), keys[i], "other", kSetConflict);
      break;
    }
  }

  std::vector<entry> entries;
  std::set<std::string> taken;  // a damaged file may repeat a key: only its first is edited
  for (const Workspace& ws : store.Workspaces) {
    // A removed workspace gets no entry, so its repositories are free to take and its mirror
    // target is not checked.
    if (removed.contains(ws.Key)) continue;
    // hadTarget is taken from the stored workspace, before an edit replaces the members below.
    entry e{copyWorkspace(ws), -1, false, mirrorsToMember(ws)};
    auto it = claimed.find(ws.Key);
    // When the group was refused, the stored workspace stays in as it was, unedited.
    if (it != claimed.end() && !log.refused(group(it->second)) && taken.insert(ws.Key).second) {
      const size_t i = it->second;
      e.index = group(i);
      e.isExplicit = true;
      e.ws.Name = names[i];
      e.ws.Repositories = repos[i];
      e.ws.Updated = now;
    }
    entries.push_back(std::move(e));
  }
  for (size_t i = 0; i < n; ++i) {
    // A new group already refused still gets an entry; the log drops its further refusals.
    if (!keys[i].empty()) continue;
    Workspace ws;
    ws.Name = names[i];
    ws.Repositories = repos[i];
    ws.Created = now;
    ws.Updated = now;
    entries.push_back({std::move(ws), group(i), true, false});
  }

  // Runs before the moves, so an empty list here means that none was given, not that another
  // workspace took them.
  for (const entry& e : entries) {
    if (!e.isExplicit) continue;
    if (e.ws.Name.empty()) {
      log.record(e.index, e.ws.Key, "name", kSetNeedsName);
    } else if (std::optional<std::string> too_long = SentenceNameTooLong(e.ws.Name)) {
      log.record(e.index, e.ws.Key, "name", *too_long);
    } else if (e.ws.Repositories.empty()) {
      log.record(e.index, e.ws.Key, "other", kSetNeedsRepository);
    }
  }

  std::vector<std::vector<std::string>> noted;
  noted.reserve(entries.size());
  // Must come before exclusive, which moves from entries and takes members away.
  for (const entry& e : entries) noted.push_back(e.ws.Repositories);
  entries = sentAgain(exclusive(std::move(entries)), noted);

  const auto takesPart = [](const entry& e) {
    // A stored workspace emptied by the moves is about to be dropped and must not block its name:
    // stored "My Docs" {c} gives way to a new "My Docs" {c, d}.
    return !e.ws.Name.empty() && (e.isExplicit || !e.ws.Repositories.empty());
  };
  std::vector<std::string> folded(entries.size());
  std::map<std::string, int> nameCount;
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!takesPart(entries[e])) continue;
    folded[e] = FoldName(entries[e].ws.Name);
    ++nameCount[folded[e]];
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!takesPart(entries[e]) || nameCount[folded[e]] < 2) continue;
    log.record(entries[e].index, entries[e].ws.Key, "name", SentenceTwoNamed(entries[e].ws.Name));
  }

  for (const entry& e : entries) {
    if (!e.hadTarget) continue;
    // Mirror is set whenever hadTarget is, since edits leave it alone and sentAgain copies both
    // together.
    const std::string& target = e.ws.Mirror->Target;
    if (holds(e.ws.Repositories, target)) continue;
    const std::string sentence = SentenceMirrorTarget(e.ws.Name, target);
    if (e.isExplicit) {
      log.record(e.index, e.ws.Key, "mirror", sentence);
      continue;
    }
    // The workspace was not edited, so the refusal goes to the edited group that now holds the
    // target, still under the key of the workspace that lost it. It stays -1 if there is none.
    int taker = -1;
    for (const entry& other : entries) {
      if (other.isExplicit && holds(other.ws.Repositories, target)) {
        taker = other.index;
        break;
      }
    }
    log.record(taker, e.ws.Key, "mirror", sentence);
  }

  std::vector<entry> kept;
  for (entry& e : entries) {
    if (!e.ws.Repositories.empty()) {
      kept.push_back(std::move(e));
    } else if (e.isExplicit) {
      log.record(e.index, e.ws.Key, "other", kSetNeedsRepository);
    }
  }
  // Nothing was refused, yet no workspace would remain.
  if (kept.empty() && log.empty()) log.fallback();

  settled out;
  if (log.empty()) {
    out.positions.assign(n, 0);
    // Position 0 is a valid place, so the zeros in positions cannot show which groups were found.
    std::vector<bool> placed(n, false);
    for (size_t k = 0; k < kept.size(); ++k) {
      if (kept[k].index < 0) continue;
      const auto i = static_cast<size_t>(kept[k].index);
      // kept becomes out.workspaces in the same order, so k is the place there too. Groups Web,
      // App over a store of App, Web give {1, 0}.
      out.positions[i] = k;
      placed[i] = true;
    }
    for (size_t i = 0; i < n; ++i) {
      // Every unrefused edited workspace has an entry; this is only a guard.
      if (!placed[i]) log.record(group(i), keys[i], "other", kSetConflict);
    }
  }
  if (!log.empty()) {
    out.positions.clear();
    out.refusals = log.take();
    return out;
  }
  out.workspaces.reserve(kept.size());
  for (entry& e : kept) out.workspaces.push_back(std::move(e.ws));
  return out;
}

}  // namespace internal

Result<Replaced> Store::ReplaceWorkspaces(const Change& change, const LocalTime& now) const {
  internal::settled s = internal::settle(*this, change, now);
  if (!s.refusals.empty()) return Fail(GroupRefusalsError(std::move(s.refusals)));
  std::vector<std::string> keys;
  keys.reserve(s.positions.size());
  for (size_t pos : s.positions) {
    workspaces::Workspace& ws = s.workspaces[pos];
    if (ws.Key.empty()) {
      // Reached only once nothing was refused. If minting fails, its error is returned and no next
      // store is built.
      KESH_ASSIGN_OR_RETURN(ws.Key, MintKey());
    }
    keys.push_back(ws.Key);
  }
  Replaced out;
  out.Next = internal::clone(*this);
  // Has to read s.workspaces before the next line moves them away.
  out.Next.Added = internal::mergeAdded(out.Next.Added, change.Added, s.workspaces, now);
  out.Next.Workspaces = std::move(s.workspaces);
  out.Keys = std::move(keys);
  return out;
}

Checked Store::CheckSettled(const Change& change) const {
  // The time does not matter: only refusals and members are read from the result.
  internal::settled s = internal::settle(*this, change, LocalTime{});
  Checked out;
  if (!s.refusals.empty()) {
    out.Refusals = std::move(s.refusals);
    return out;
  }
  for (size_t pos : s.positions) out.Members.push_back(s.workspaces[pos].Repositories);
  return out;
}

GroupRefusals Store::CheckWorkspaces(const Change& change) const {
  return CheckSettled(change).Refusals;
}

Result<Replaced> Store::SaveWorkspaces(const std::vector<NewWorkspace>& groups,
                                       const LocalTime& now) const {
  if (groups.empty()) return Fail(GroupRefusalError(kFallbackRefusal));
  Change change;
  // An empty key marks each group as new, though it may still turn out to repeat a stored
  // workspace.
  for (const NewWorkspace& g : groups) change.Workspaces.push_back({"", g.Name, g.Repositories});
  Result<Replaced> r = ReplaceWorkspaces(change, now);
  if (r) return r;
  const GroupRefusals* all = GroupRefusalsOf(r.error());
  // An error without a list, such as a failed key minting, is passed on unchanged.
  if (all == nullptr || all->empty()) return r;
  // Prefers the first refusal about one of the caller's groups, since one with -1 names a stored
  // workspace; the very first is used when there is no such group.
  const GroupRefusal* pick = &all->front();
  for (const GroupRefusal& each : *all) {
    if (each.Group >= 0) {
      pick = &each;
      break;
    }
  }
  // pick points into the error of r; the by-value parameter copies it before r is destroyed.
  return Fail(GroupRefusalError(*pick));
}

}  // namespace kesh::workspaces
