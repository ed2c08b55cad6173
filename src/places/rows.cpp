/*
 * Works out which repositories each session's row belongs to, what they are called and where the
 * row sits among the defined workspaces. Repositories are matched by the key from
 * work::RepositoryKey, so different spellings with one key count as the same repository.
 * RowRepositoriesFrom first collects the known ids through Builder and then names each session's
 * entries, because short names depend on the whole set of known ids. Names are cached in
 * RowRepositories as they are asked for. NewWhereIndex turns the workspace and team definitions
 * into lookups by key, from which WhereIndex::Of builds a row's text, keys and unplaced
 * repositories.
 */
#include "places/rows.h"

#include <algorithm>

#include "base/strings.h"
#include "work/core/repository.h"

namespace kesh::places {

namespace {

// Holds for text that lowercasing leaves unchanged, so digits, signs and the empty string count as
// lower case.
bool IsLower(std::string_view s) { return ToLower(s) == s; }

// Remembers where a key's id stands in rows_.known, by index because the vector may reallocate as
// it grows. A railed id keeps its spelling for good.
struct Seen {
  size_t pos = 0;
  bool railed = false;
};

// Adds each key to rows_.known once. Rail calls must come before Meet calls: Rail skips a key
// already seen, so an id met earlier would never reach the rail.
class Builder {
 public:
  explicit Builder(RowRepositories& rows) : rows_(rows) {}

  void Rail(const std::string& id) {
    std::string key = work::RepositoryKey(id);
    if (key.empty() || seen_.contains(key)) return;
    seen_.emplace(key, Seen{rows_.known.size(), true});
    rows_.known.push_back(id);
    rows_.rail.push_back(id);
    rows_.canon[key] = id;
  }

  // Takes an id from outside the rail, trimmed. When its key was met before, the better of the two
  // spellings stays, so the result does not depend on the order in which spellings arrive.
  void Meet(std::string_view raw) {
    std::string key = work::RepositoryKey(raw);
    if (key.empty()) return;
    std::string id(TrimSpace(raw));
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      seen_.emplace(key, Seen{rows_.known.size(), false});
      rows_.known.push_back(id);
      rows_.canon[key] = std::move(id);
      return;
    }
    if (it->second.railed) return;
    std::string& held = rows_.known[it->second.pos];
    if (BetterSpelling(id, held)) {
      // known and canon must hold the same spelling, so both are replaced; the copy comes first
      // because the next line moves id away.
      held = id;
      rows_.canon[key] = std::move(id);
    }
  }

 private:
  RowRepositories& rows_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace

// An all-lowercase spelling wins, otherwise the smaller in byte order: "team/app" beats
// "Team/App", and "TEAM/APP" beats "Team/App" because 'E' sorts before 'e'. Equal spellings give
// false, so nothing is replaced.
bool BetterSpelling(std::string_view a, std::string_view b) {
  const bool la = IsLower(a), lb = IsLower(b);
  if (la != lb) return la;
  return a < b;
}

std::vector<outputs::RepositoryEntry> SessionRepositoryEntries(
    const outputs::WorkingRepository* evidence) {
  if (!evidence) return {};
  // Recorded entries win and are returned as they are, blank ids included, so callers still have
  // to check the key. Only a record without entries has them derived from its Source.
  if (!evidence->Entries.empty()) return evidence->Entries;
  std::string relation;
  Time at{};
  if (evidence->Source == "session directory") {
    relation = "started_in";
    at = evidence->RuntimeAt;
  } else if (evidence->Source == "confirmed file change" ||
             evidence->Source == "explicit command working directory") {
    relation = "worked_in";
    at = evidence->At;
  } else {
    // Any other source does not say how the session relates to a repository, so it gives no
    // entries.
    return {};
  }
  std::vector<outputs::RepositoryEntry> out;
  if (!evidence->Repositories) return out;
  for (const wire::RepositoryRef& ref : *evidence->Repositories) {
    if (work::RepositoryKey(ref.id).empty()) continue;
    // Such a record has a single time, which fills both time fields of the entry.
    out.push_back(outputs::RepositoryEntry{ref, relation, at, at});
  }
  return out;
}

void EachRepositoryID(const outputs::WorkingRepository* evidence,
                      const std::function<void(const std::string&)>& fn) {
  // An id listed twice is passed twice, and the reference is good only during the call, since the
  // entries are a temporary.
  for (const outputs::RepositoryEntry& e : SessionRepositoryEntries(evidence)) fn(e.Repository.id);
}

namespace {

// Name with the id's key already worked out.
std::string nameFor(RowRepositories* rows, std::string_view id, std::string_view key) {
  if (key.empty()) return {};
  if (auto it = rows->short_.find(key); it != rows->short_.end()) return it->second;
  auto c = rows->canon.find(key);
  // Built at the first name asked for and then kept, so ids added to known later would not
  // influence the names.
  if (!rows->knownNames) rows->knownNames = work::KnownNamesOf(rows->known);
  // A key that was never collected has no canonical spelling; its name is worked out from the id
  // given and not cached.
  if (c == rows->canon.end()) return work::ShortRepositoryNameAmong(id, *rows->knownNames);
  std::string name = work::ShortRepositoryNameAmong(c->second, *rows->knownNames);
  rows->short_.emplace(std::string(key), name);
  return name;
}

}  // namespace

RowRepositories RowRepositoriesFrom(const outputs::State* state,
                                    const std::vector<std::string>& rail,
                                    const std::vector<std::string>& also_known) {
  RowRepositories rows;
  Builder b(rows);
  for (const std::string& id : rail) b.Rail(id);
  for (const std::string& id : also_known) b.Meet(id);
  if (!state || !state->WorkingRepositories) return rows;
  const auto& records = *state->WorkingRepositories;
  std::vector<std::pair<const std::string*, std::vector<outputs::RepositoryEntry>>> entries;
  entries.reserve(records.size());
  // The first pass meets every session's ids before the second asks for a name. Naming in the same
  // loop would fix the known names while later sessions were still missing.
  for (const auto& [session, record] : records) {
    std::vector<outputs::RepositoryEntry> es = SessionRepositoryEntries(record.get());
    for (const outputs::RepositoryEntry& e : es) b.Meet(e.Repository.id);
    if (!es.empty()) entries.emplace_back(&session, std::move(es));
  }
  for (auto& [session, es] : entries) {
    std::vector<std::pair<std::string, wire::RowRepository>> keyed;
    keyed.reserve(es.size());
    for (const outputs::RepositoryEntry& e : es) {
      wire::RowRepository r;
      // The row keeps the id as the evidence spells it, while the name comes from the canonical
      // spelling.
      r.id = e.Repository.id;
      std::string key = work::RepositoryKey(r.id);
      r.name = nameFor(&rows, r.id, key);
      r.relation = e.Relation;
      if (!IsZero(e.Last)) r.last = e.Last;
      keyed.emplace_back(std::move(key), std::move(r));
    }
    if (keyed.size() >= 2) {
      // Sorting by key gives a session's row a fixed order; being stable, it leaves entries with
      // the same key in the order of the evidence.
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    std::vector<wire::RowRepository> list;
    list.reserve(keyed.size());
    for (auto& [k, r] : keyed) list.push_back(std::move(r));
    rows.bySession.emplace(*session, std::move(list));
  }
  return rows;
}

std::string Name(RowRepositories* rows, std::string_view id) {
  if (!rows) return {};
  const work::KeyView key(id);
  return nameFor(rows, id, key.view());
}

std::vector<wire::RowRepository> One(RowRepositories* rows, std::string_view id,
                                     std::string_view relation, Time last) {
  // No rows or an id without a key gives an empty list, which WhereIndex::Of shows as loose work.
  if (!rows || work::KeyView(id).empty()) return {};
  wire::RowRepository r;
  r.id = std::string(id);
  r.name = Name(rows, id);
  r.relation = std::string(relation);
  if (!IsZero(last)) r.last = last;
  return {std::move(r)};
}

std::map<std::string, Time, std::less<>> LastWork(const RowRepositories* rows) {
  std::map<std::string, Time, std::less<>> out;
  if (!rows) return out;
  for (const auto& [session, list] : rows->bySession) {
    for (const wire::RowRepository& r : list) {
      if (!r.last) continue;
      std::string key = work::RepositoryKey(r.id);
      if (key.empty()) continue;
      auto [it, fresh] = out.emplace(std::move(key), *r.last);
      // The newest time per key wins across all sessions: 10:00 in one and 12:00 in another give
      // 12:00. Entries without a time were skipped above.
      if (!fresh && it->second < *r.last) it->second = *r.last;
    }
  }
  return out;
}

std::vector<wire::RowRepository> DistinctRepositories(const std::vector<wire::RowRepository>& list) {
  std::vector<wire::RowRepository> out;
  Keys seen;
  for (const wire::RowRepository& r : list) {
    std::string key = work::RepositoryKey(r.id);
    // The first entry of a key stays in its place; a later one is dropped together with its
    // relation and time.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(r);
  }
  return out;
}

std::optional<WhereIndex> NewWhereIndex(std::vector<WorkspaceDef> defs, RowsPtr rows,
                                        const std::vector<WorkspaceTeamDef>& teams,
                                        std::shared_ptr<const Keys> here) {
  if (defs.empty()) return std::nullopt;
  WhereIndex w;
  w.rows = std::move(rows);
  // Of dereferences here without a check, so a null set becomes an empty one.
  w.here = here ? std::move(here) : std::make_shared<const Keys>();
  w.several.reserve(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    w.several.push_back(defs[i].Repositories.size() > 1);
    for (const std::string& id : defs[i].Repositories) {
      const work::KeyView key(id);
      if (key.empty()) continue;
      auto found = w.byKey.find(key.view());
      if (found == w.byKey.end()) found = w.byKey.emplace(std::string(key.view()), std::vector<int>{}).first;
      std::vector<int>& at = found->second;
      // The index only grows, so looking at the last element is enough to keep a workspace that
      // lists a key twice from being entered twice. A key in the first and third workspaces ends
      // up with 0 and 2.
      if (at.empty() || at.back() != static_cast<int>(i)) at.push_back(static_cast<int>(i));
    }
  }
  for (const WorkspaceTeamDef& t : teams) {
    std::string name(TrimSpace(t.Name));
    for (const std::string& id : t.Repositories) {
      std::string key = work::RepositoryKey(id);
      if (key.empty()) continue;
      auto [it, fresh] = w.teamOf.emplace(std::move(key), name);
      // The first team to list a repository keeps it, unless its name is blank; then a later
      // team's name fills the gap.
      if (!fresh && it->second.empty()) it->second = name;
    }
  }
  // Moved last because the loop above still reads defs.
  w.defs = std::move(defs);
  return w;
}

std::string WhereIndex::NameOf(const wire::RowRepository& r) const {
  if (!r.name.empty()) return r.name;
  std::string n = Name(rows.get(), r.id);
  return n.empty() ? r.id : n;
}

// Workspaces come first, in definition order, then the repositories in none of them. If Web lists
// several repositories, app among them, and the row has app and a loose lib, the text is "Web ·
// app, lib" and the keys are Web's key and lib's id.
wire::RowWhere WhereIndex::Of(const std::vector<wire::RowRepository>& repos) const {
  wire::RowWhere out;
  if (repos.empty()) {
    out.text = "Loose work";
    out.keys = {"loose"};
    return out;
  }
  std::vector<std::string> keys;
  keys.reserve(repos.size());
  for (const wire::RowRepository& r : repos) keys.push_back(work::RepositoryKey(r.id));
  // Each repository's workspaces, looked up once rather than once per workspace.
  std::vector<const std::vector<int>*> in(repos.size(), nullptr);
  for (size_t j = 0; j < repos.size(); ++j) {
    if (keys[j].empty()) continue;
    if (auto it = byKey.find(keys[j]); it != byKey.end()) in[j] = &it->second;
  }
  std::vector<bool> placed(repos.size(), false);
  std::vector<std::string> names;
  std::string inside;
  bool several_hit = false;
  for (size_t i = 0; i < defs.size(); ++i) {
    bool hit = false;
    size_t first = repos.size();
    for (size_t j = 0; j < repos.size(); ++j) {
      if (!in[j] || std::find(in[j]->begin(), in[j]->end(), static_cast<int>(i)) == in[j]->end()) {
        continue;
      }
      placed[j] = true;
      if (!hit) first = j;
      hit = true;
    }
    if (!hit) continue;
    names.push_back(defs[i].Name);
    out.keys.push_back(defs[i].Key);
    if (several[i]) {
      several_hit = true;
      // Only the first matching workspace with several repositories supplies the name after the
      // dot, taken from the row's first repository in it.
      if (inside.empty()) inside = NameOf(repos[first]);
    }
  }
  std::vector<std::string> loose;
  for (size_t j = 0; j < repos.size(); ++j) {
    if (keys[j].empty() || placed[j]) continue;
    // Marks this repository and every later one with the same key, so a loose repository is listed
    // once however often the row holds it.
    for (size_t k = j; k < repos.size(); ++k) placed[k] = placed[k] || keys[k] == keys[j];
    loose.push_back(NameOf(repos[j]));
    out.keys.push_back(repos[j].id);
    // Scratch repositories and those of teammates that are not here still show in the text and
    // keys, but are not reported as unplaced.
    if (!ScratchRepository(repos[j].id, {}) && !TeammateNotHere(repos[j].id, teamOf, *here)) {
      out.unplaced.push_back(repos[j].id);
    }
  }
  if (!names.empty()) {
    out.text = Join(names, ", ");
    if (several_hit && !inside.empty()) out.text += " · " + inside;
    if (!loose.empty()) out.text += ", " + Join(loose, ", ");
  } else {
    out.text = Join(loose, ", ");
  }
  return out;
}

std::optional<wire::RowWhere> Of(const WhereIndex* index,
                                 const std::vector<wire::RowRepository>& repos) {
  // No index means no workspaces are defined, which is kept apart from a row that has an index but
  // no repositories.
  if (!index) return std::nullopt;
  return index->Of(repos);
}

}  // namespace kesh::places
