/*
 * Turns the build's inputs into the lists and wire records of the workspaces view, matching
 * repositories by key rather than by id. The constructor makes the held, team and here sets;
 * Setup, Unplaced and Seen then pick ids from the rail, the hand-kept list, the scopes and the
 * folders, and SetupWire, UnplacedWire and SeenWire turn those picks into records through Member.
 * Key backs these steps, and the sets of views point into its cache, so they are good only while
 * the builder lives. Picking ids and filling facts both offer clock moments to flip_, so Flip is
 * complete only once the lists and records are made.
 */
#include "places/workspace_builder.h"

#include <algorithm>
#include <set>

#include "base/text/outside_text.h"
#include "platform/words.h"
#include "base/strings.h"
#include "wire/scalars.h"
#include "work/core/repository.h"
#include "workspaces/store.h"
#include "base/maps.h"

namespace kesh::places {

namespace {

// How long after its last work a repository still counts as recent. WithinHorizon includes the
// limit itself, so work exactly 24 hours old still passes.
constexpr Duration kHorizon = 24 * kHour;

}  // namespace

Keys HeldByWorkspaces(const std::vector<WorkspaceDef>& workspaces) {
  Keys out;
  for (const WorkspaceDef& w : workspaces) {
    for (const std::string& id : w.Repositories) {
      const work::KeyView key(id);
      // Tested first, so a repeated key costs a lookup and no insertion.
      if (!key.empty() && !out.contains(key.view())) out.emplace(key.view());
    }
  }
  return out;
}

TeamOf TeamsByRepository(const std::vector<WorkspaceTeamDef>& teams) {
  TeamOf out;
  for (const WorkspaceTeamDef& t : teams) {
    const std::string name(TrimSpace(t.Name));
    for (const std::string& id : t.Repositories) {
      std::string key = work::RepositoryKey(id);
      if (key.empty()) continue;
      // The first team to name a repository keeps it, unless its name is blank, when the next
      // named team fills it in. Teams "", "Core" and "Infra" sharing one repository give "Core".
      auto [it, fresh] = out.try_emplace(std::move(key), name);
      if (!fresh && it->second.empty()) it->second = name;
    }
  }
  return out;
}

std::string WorkspacesFileShown(const std::string& state_dir,
                                const std::vector<std::string>& homes) {
  if (state_dir.empty()) return "";
  return ShowWithHome(workspaces::Path(state_dir), homes);
}

// in_ is declared before here_ and teamOf_, so it is already filled when their initialisers read
// from it.
WorkspaceBuilder::WorkspaceBuilder(WorkspaceInputs in)
    : in_(std::move(in)),
      here_(HereKeys(in_.Rows.get(), in_.Folders)),
      teamOf_(TeamsByRepository(in_.Teams)) {
  // Through the key cache, declared after the sets, so in the body.
  for (const WorkspaceDef& w : in_.Workspaces) {
    for (const std::string& id : w.Repositories) {
      const std::string& key = Key(id);
      if (!key.empty()) inWorkspace_.insert(key);
    }
  }
}

const std::string& WorkspaceBuilder::Key(std::string_view id) const {
  // A hit returns the same string object each time, so callers may hold the reference, or a view
  // of it, for the builder's life.
  if (auto it = keys_.find(id); it != keys_.end()) return *it->second;
  // Adding to the end of a deque leaves references to its elements valid, so key survives the
  // second emplace_back below, as do the references handed out earlier. A vector would break both
  // when it grew.
  const std::string& key =
      keyTexts_.emplace_back(work::IsOwnRepositoryKey(id) ? std::string(id) : work::RepositoryKey(id));
  // The map must look up through text the cache owns, since the caller's string may be gone by the
  // next call. An id equal to its key uses the key's own text; a different id is stored as a
  // second text.
  const std::string_view by = key == id ? std::string_view(key) : std::string_view(keyTexts_.emplace_back(id));
  return *keys_.emplace(by, &key).first->second;
}

void WorkspaceBuilder::Offer(Time t) { flip_ = wire::Sooner(flip_, t, in_.Now); }

std::string WorkspaceBuilder::ShortName(std::string_view id) const {
  return Name(in_.Rows.get(), id);
}

// Zero stands for no recorded work, and callers test for it with IsZero.
Time WorkspaceBuilder::LastOf(std::string_view key) const {
  const Time* t = FindIn(in_.LastWork, key);
  return t ? *t : Time{};
}

bool WorkspaceBuilder::NotHereTeammate(std::string_view id) const {
  return TeammateNotHere(id, teamOf_, here_);
}

wire::WorkspaceRepository WorkspaceBuilder::BaseMember(std::string_view id,
                                                       std::string name) const {
  wire::WorkspaceRepository m;
  m.id = std::string(id);
  m.name = std::move(name);
  m.not_here = !here_.contains(Key(id));
  if (m.not_here) {
    m.line2 = "not on " + std::string(platform::kWords.this_machine);
  } else {
    std::string owner = work::RepositoryOwner(id);
    m.line2 = owner.empty() ? "no remote" : std::move(owner);
  }
  return m;
}

// Keeps the order of ids, drops those with an empty key, and marks at most one member open: the
// one worked on last. With times none, 5, 9 and 9 the third is open, as a tie keeps the earlier
// one; with no times at all, none is.
std::vector<wire::WorkspaceRepository> WorkspaceBuilder::Members(
    const std::vector<std::string>& ids) const {
  std::vector<wire::WorkspaceRepository> out;
  Time newest{};
  int open = -1;
  for (const std::string& id : ids) {
    const std::string& key = Key(id);
    if (key.empty()) continue;
    out.push_back(BaseMember(id, ShortName(id)));
    const Time t = LastOf(key);
    if (!IsZero(t) && (open < 0 || t > newest)) {
      newest = t;
      // An index, not a pointer, because later push_backs may move the elements.
      open = static_cast<int>(out.size()) - 1;
    }
  }
  if (open >= 0) out[open].open = true;
  return out;
}

void WorkspaceBuilder::Finish(wire::WorkspaceEntry entry) {
  // Read from the entry's own members: an id can be a million bytes long.
  std::vector<std::string_view> ids;
  ids.reserve(entry.repositories.size());
  for (const wire::WorkspaceRepository& r : entry.repositories) ids.push_back(r.id);
  entry.teams = TeamsOf(ids);
  // Without any recorded work the entry keeps the last time it came with.
  if (Time t = Newest(ids); !IsZero(t)) entry.last = t;
  for (std::string_view id : ids) {
    const std::string& key = Key(id);
    // Inserts the cached key, not the id: the ids are views into entry, which is moved away below,
    // while drawn_ outlives this call.
    if (!key.empty()) drawn_.insert(key);
  }
  entries_.push_back(std::move(entry));
}

// Puts the latest work first, then sorts by folded name, then by key. Ids equal in all three keep
// their incoming order.
void WorkspaceBuilder::ByRecency(std::vector<std::string>& ids) const {
  struct Row {
    Time last;
    std::string name;
    std::string key;
    std::string id;
  };
  std::vector<Row> rows;
  rows.reserve(ids.size());
  for (std::string& id : ids) {
    const std::string& key = Key(id);
    Time last = LastOf(key);
    // Braced initialisers run left to right, so ShortName reads id before the last one moves it
    // out. Swapping these fields would name an emptied string.
    rows.push_back(Row{last, workspaces::FoldName(ShortName(id)), std::move(key), std::move(id)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.last != b.last) return a.last > b.last;
    if (a.name != b.name) return a.name < b.name;
    return a.key < b.key;
  });
  for (size_t i = 0; i < rows.size(); ++i) ids[i] = std::move(rows[i].id);
}

Time WorkspaceBuilder::Newest(const std::vector<std::string_view>& ids) const {
  Time out{};
  for (std::string_view id : ids) out = std::max(out, LastOf(Key(id)));
  return out;
}

std::vector<wire::WorkspaceTeam> WorkspaceBuilder::TeamsOf(
    const std::vector<std::string_view>& ids) const {
  std::vector<wire::WorkspaceTeam> out;
  if (ids.empty()) return out;
  std::set<std::string_view> keys;
  for (std::string_view id : ids) {
    const std::string& key = Key(id);
    // Leaving out empty keys means a team id without a key cannot match a repository without one.
    if (!key.empty()) keys.insert(key);
  }
  // Walks the teams, not the ids, so a team sharing several repositories is listed once, in input
  // order.
  for (const WorkspaceTeamDef& t : in_.Teams) {
    const bool shares = std::any_of(t.Repositories.begin(), t.Repositories.end(),
                                    [this, &keys](const std::string& id) {
                                      return keys.contains(Key(id));
                                    });
    if (shares) out.push_back(wire::WorkspaceTeam{t.ID, t.Name});
  }
  return out;
}

bool WorkspaceBuilder::Scratch(std::string_view id) const {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* dirs = FindIn(in_.Directories, Key(id));
  return ScratchRepository(id, dirs ? *dirs : kNone);
}

// The name now known for the repository wins over the one the suggestion carries, and the id is
// used when both are empty.
std::vector<wire::WorkspaceSuggestion> WorkspaceBuilder::Named(
    std::vector<wire::WorkspaceSuggestion> list) const {
  for (wire::WorkspaceSuggestion& s : list) {
    for (wire::WorkspaceRepository& r : s.repositories) {
      std::string name = ShortName(r.id);
      if (!name.empty()) {
        r.name = std::move(name);
      } else if (r.name.empty()) {
        r.name = r.id;
      }
    }
  }
  return list;
}

// --- Set-up, unplaced and seen ------------------------------------------------

SetupState WorkspaceBuilder::Setup() {
  // The order of these tests matters: a failed workspaces read must end as "none" before the next
  // test can call it "reading". Rail failure and existing workspaces are looked at only once both
  // reads are in.
  if (in_.WorkspacesReadFailed) return {"none", {}};
  if (!in_.WorkspacesRead || !in_.RailRead) return {"reading", {}};
  if (in_.RailReadFailed || !in_.Workspaces.empty()) return {"none", {}};
  std::vector<std::string> found = Found();
  if (found.empty()) return {"none", {}};
  ShortNameFn name = [this](std::string_view id) { return ShortName(id); };
  return {"needed", PartitionSetup(found, in_.Evidence, name)};
}

std::vector<std::string> WorkspaceBuilder::Found() {
  std::vector<std::string> out;
  Keys seen;
  // Duplicates are judged by key but the id is kept as given, so the first source to name a
  // repository decides its spelling.
  auto add = [&](const std::string& id) {
    const std::string& key = Key(id);
    if (key.empty() || seen.contains(key) || Scratch(id)) return;
    seen.insert(std::move(key));
    out.push_back(id);
  };
  if (in_.Rows) {
    for (const std::string& id : in_.Rows->rail) add(id);
  }
  for (const std::string& id : in_.KeptByHand) {
    // Only the hand-kept ids need this test here: rail ids are taken without it, and
    // ScopeRepositories has already applied it.
    if (!NotHereTeammate(id)) add(id);
  }
  for (const wire::Scope* s : ScopeRepositories()) {
    if (WithinHorizon(s->key)) add(s->key);
  }
  ByRecency(out);
  return out;
}

// The pointers lead into in_.Scopes.scopes, so that vector must not change once this has run. A
// flag records the work as done because an empty result is also a valid one.
const std::vector<const wire::Scope*>& WorkspaceBuilder::ScopeRepositories() {
  if (scopeReposMade_) return scopeRepos_;
  scopeReposMade_ = true;
  Keys met;
  for (const wire::Scope& s : in_.Scopes.scopes) {
    if (s.kind != "repository") continue;
    const std::string& key = Key(s.key);
    if (key.empty() || met.contains(key) || Scratch(s.key) || NotHereTeammate(s.key)) continue;
    met.insert(std::move(key));
    scopeRepos_.push_back(&s);
  }
  return scopeRepos_;
}

// False without a clock or without recorded work.
bool WorkspaceBuilder::WithinHorizon(std::string_view id) {
  if (IsZero(in_.Now)) return false;
  const Time last = LastOf(Key(id));
  if (IsZero(last)) return false;
  // Work stamped ahead of the clock is not recent yet, but will be when the clock reaches it. With
  // now at 12:00 and work at 12:05 this returns false and offers 12:05 as a moment to look again.
  if (last > in_.Now) {
    Offer(last);
    return false;
  }
  return in_.Now - last <= kHorizon;
}

UnplacedList WorkspaceBuilder::Unplaced() {
  UnplacedList out;
  // Known stays false here, so UnplacedWire can tell "cannot say" from a list that was worked out.
  if (!in_.WorkspacesRead || in_.WorkspacesReadFailed) return out;
  out.Known = true;
  std::vector<std::string> ids;
  std::map<std::string, int64_t, std::less<>> things;
  for (const wire::Scope* s : ScopeRepositories()) {
    if (inWorkspace_.contains(Key(s->key))) continue;
    const wire::ScopeCounts& c = s->counts;
    const int64_t n =
        c.waiting + c.reviews + c.plans_waiting + c.waiting_mirel + c.explorations_waiting;
    // Waiting things alone earn a row, and then WithinHorizon is not called and offers no moment,
    // as the clock cannot change that row's place.
    if (n > 0 || WithinHorizon(s->key)) {
      ids.push_back(s->key);
      // Kept by id because ByRecency reorders ids below, which would break a parallel list of
      // counts.
      things[s->key] = n;
    }
  }
  ByRecency(ids);
  ShortNameFn name = [this](std::string_view id) { return ShortName(id); };
  for (const std::string& id : ids) {
    out.Rows.push_back(UnplacedRepository{id, SetupRepositoryName(id, name), things[id]});
  }
  if (!out.Rows.empty()) {
    out.Line = CountWord(static_cast<long long>(out.Rows.size()), "repository with work is",
                         "repositories with work are") +
               " not in a workspace";
  }
  return out;
}

// Unlike Unplaced, this asks for neither waiting things nor recent work, so long-quiet
// repositories are listed too.
SeenList WorkspaceBuilder::Seen() {
  SeenList out;
  if (!in_.WorkspacesRead || in_.WorkspacesReadFailed) return out;
  out.Known = true;
  Keys met;
  auto add = [&](const std::string& id) {
    const std::string& key = Key(id);
    if (key.empty() || met.contains(key) || inWorkspace_.contains(key)) return;
    met.insert(std::move(key));
    out.IDs.push_back(id);
  };
  for (const wire::Scope* s : ScopeRepositories()) add(s->key);
  for (const auto& [key, f] : in_.Folders) {
    // Scopes arrive already filtered by ScopeRepositories; folders do not, so the same two tests
    // are made here.
    if (key.empty() || Scratch(f.ID) || NotHereTeammate(f.ID)) continue;
    add(f.ID);
  }
  ByRecency(out.IDs);
  return out;
}

// --- Member facts and records -------------------------------------------------

const WorkspaceBuilder::KeyRefs& WorkspaceBuilder::KeptSet() {
  if (kepts_) return *kepts_;
  // Copies views, not texts. The ids added below go through Key as well, so the whole set rests on
  // the cache.
  KeyRefs k = inWorkspace_;
  const auto add = [&](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const std::string& key = Key(id);
      if (!key.empty()) k.insert(key);
    }
  };
  if (in_.Rows) add(in_.Rows->rail);
  add(in_.KeptByHand);
  kepts_ = std::move(k);
  return *kepts_;
}

// Needs id and not_here set beforehand, which BaseMember does.
void WorkspaceBuilder::WithFacts(wire::WorkspaceRepository& m) {
  const std::string& key = Key(m.id);
  if (!m.not_here) {
    const Folder* f = FindIn(in_.Folders, key);
    m.display = f ? f->Display : "";
  }
  const bool kept = KeptSet().contains(key);
  const Time last = LastOf(key);
  m.fact = MemberFact(m.not_here, kept, last, in_.Now);
  // Takes the same arguments as MemberFact above, so the moment offered belongs to the words just
  // written.
  Offer(FactNextFlip(m.not_here, kept, last, in_.Now));
  if (!added_) added_ = KeySet(in_.AddedIDs);
  const std::string* team = FindIn(teamOf_, key);
  // A team's tag wins over "added by you"; a team with a blank name counts as no team.
  if (team && !team->empty()) {
    m.tag = "team " + *team;
  } else if (added_->contains(key)) {
    m.tag = "added by you";
  } else {
    m.tag.clear();
  }
}

wire::WorkspaceRepository WorkspaceBuilder::Member(std::string_view id) {
  ShortNameFn name = [this](std::string_view i) { return ShortName(i); };
  wire::WorkspaceRepository m = BaseMember(id, SetupRepositoryName(id, name));
  WithFacts(m);
  return m;
}

// Looks at the failed read itself because Setup answers "none" both for that and for nothing to
// offer. On failure the state stays "none" and only the line explains why.
wire::WorkspaceSetup WorkspaceBuilder::SetupWire(const SetupState& s) {
  wire::WorkspaceSetup out;
  out.state = s.State;
  // A file that did not read is said, never taken for an empty one.
  if (in_.WorkspacesReadFailed) {
    out.line = "Kesh could not read your workspaces file (" + OutsideText(in_.WorkspacesReadWhy, 512) +
               "), so none of your workspaces are shown and nothing is saved over the file — fix it, or move it "
               "aside to start afresh.";
    return out;
  }
  if (s.State != "needed") return out;
  for (const SetupGroup& g : s.Groups) {
    wire::WorkspaceSetupGroup w;
    w.name = g.Name;
    w.evidence = g.Evidence;
    w.sentence = SetupGroupSentence(g.Evidence, g.Source);
    for (const std::string& id : g.Repositories) w.repositories.push_back(Member(id));
    out.groups.push_back(std::move(w));
  }
  out.line = SetupLine(s.Groups);
  // The receipt names the file to be written, so without a state folder there is none to show.
  if (!in_.WorkspacesFile.empty()) {
    out.receipt = "writes " + in_.WorkspacesFile +
                  " · on " + std::string(platform::kWords.this_machine) +
                  " only · Edit workspaces… in the switcher changes them later";
  }
  return out;
}

std::optional<wire::WorkspaceUnplaced> WorkspaceBuilder::UnplacedWire(const UnplacedList& u) {
  if (!u.Known || u.Rows.empty()) return std::nullopt;
  wire::WorkspaceUnplaced out;
  out.line = u.Line;
  int64_t total = 0;
  for (const UnplacedRepository& r : u.Rows) {
    out.repositories.push_back(Member(r.ID));
    total += r.Things;
  }
  // Rows can be here for recent work alone. Counts of 2, 0 and 1 give a line for 3, while all
  // zeros leave it unset.
  if (total > 0) out.waiting_line = CountWord(total, "waits on you", "wait on you");
  return out;
}

// A known but empty list still gives a record, with a line saying so, where UnplacedWire gives
// nothing.
std::optional<wire::WorkspaceSeen> WorkspaceBuilder::SeenWire(const SeenList& s) {
  if (!s.Known) return std::nullopt;
  wire::WorkspaceSeen out;
  for (const std::string& id : s.IDs) out.repositories.push_back(Member(id));
  out.line = s.IDs.empty()
                 ? "Kesh has seen no other repository on " + std::string(platform::kWords.this_machine) + "."
                 : CountWord(static_cast<long long>(s.IDs.size()), "repository Kesh has seen is",
                             "repositories Kesh has seen are") +
                       " not in a workspace";
  return out;
}

}  // namespace kesh::places
