/*
 * Implements the lookups, edits and per-mutation inputs of the working model. Records sit behind
 * pointers to const, and a change goes through an Edit or Put method, which swaps in a new record
 * whenever someone else may still be reading the old one. Once a copy has been published,
 * own_since lists the ids whose records the model may change in place again. Editing, putting or
 * removing a record leaves no change mark, so the caller must add it; the methods for ours marks
 * add their own. Supplied scopes and claims take precedence over the resolver and the notes.
 */
#include "registry/model.h"

#include <algorithm>

#include "base/strings.h"
#include "registry/ids.h"

namespace kesh::registry {

namespace {

// Records are always made non-const (make_shared<T>), so writing through the
// working model's pointer is sound once no one else holds the record.
template <class T>
T* Edit(std::map<std::string, std::shared_ptr<const T>, std::less<>>& m, const std::string& id, bool copy) {
  auto it = m.find(id);
  if (it == m.end() || it->second == nullptr) return nullptr;
  // With a count of 2, the model and one other holder, the model moves to a duplicate and the
  // other holder keeps the old record. The copy flag forces this even at a count of 1.
  if (copy || it->second.use_count() > 1) it->second = std::make_shared<T>(*it->second);
  // Callers must leave ID alone: the map's key would not follow it.
  return const_cast<T*>(it->second.get());
}

template <class T>
T* Edit(IdTable<T>& m, const std::string& id, bool copy) {
  std::shared_ptr<const T>* p = m.Mutable(id);
  if (p == nullptr || *p == nullptr) return nullptr;
  if (copy || p->use_count() > 1) *p = std::make_shared<T>(**p);
  return const_cast<T*>(p->get());
}

template <class T>
T* Put(std::map<std::string, std::shared_ptr<const T>, std::less<>>& m, T rec) {
  auto fresh = std::make_shared<T>(std::move(rec));
  // Moving the shared_ptr hands over ownership without moving the record, so this address stays
  // good after the map takes it.
  T* out = fresh.get();
  std::string id = fresh->ID;
  m[std::move(id)] = std::move(fresh);
  return out;
}

template <class T>
T* Put(IdTable<T>& m, T rec) {
  auto fresh = std::make_shared<T>(std::move(rec));
  T* out = fresh.get();
  m.Put(std::move(fresh));
  return out;
}

}  // namespace

bool IsOwnAsk(const ToolCall* call) {
  return call != nullptr && call->Tool == "AskUserQuestion" && call->ThreadID.empty();
}

// The result points into InFlight and is good only as long as that entry stays there.
const ToolCall* Session::Oldest() const {
  const ToolCall* best = nullptr;
  for (const auto& [key, call] : InFlight) {
    // Keys ascend, so the first of equal start times has the smaller key.
    if (best == nullptr || call.StartedAt < best->StartedAt) best = &call;
  }
  return best;
}

const ToolCall* Session::NewestOwn() const {
  const ToolCall* best = nullptr;
  for (const auto& [key, call] : InFlight) {
    if (!call.ThreadID.empty()) continue;
    // Accepting equal times lets the later, larger key win: if y and z start in the same second, z
    // replaces y.
    if (best == nullptr || call.StartedAt >= best->StartedAt) best = &call;
  }
  return best;
}

// LastEventAt stays unset, so LastActivity answers `at` until an event is recorded.
Session ObservedSession(std::string id, std::string runtime, std::string native, Time at) {
  Session s;
  s.ID = std::move(id);
  s.Runtime = std::move(runtime);
  s.NativeID = std::move(native);
  s.Provenance = kProvenanceObserved;
  s.BoundBy = kBoundAdhoc;
  s.StartedAt = at;
  return s;
}

SharedText EventKindText(std::string_view kind) {
  // Built once, on the first call; every later match returns the text held here, which is what
  // sessions share.
  static const SharedText known[] = {
      hooks::kUserPromptSubmit, hooks::kPreToolUse,   hooks::kPostToolUse, hooks::kStop,
      hooks::kNotification,     hooks::kSessionStart, hooks::kSessionEnd,  hooks::kSubagentStop,
      "PreCompact",             "transcript_write",   kDiscoveryAnnounce,  "identify",
  };
  if (kind.empty()) return {};
  for (const SharedText& k : known) {
    if (k == kind) return k;
  }
  return SharedText(kind);
}

Time Session::LastActivity() const { return IsZero(LastEventAt) ? StartedAt : LastEventAt; }

State State::Fresh(std::string machine_id, std::string dir) {
  State s;
  s.Version = kStateVersion;
  s.MachineID = std::move(machine_id);
  s.dir = std::move(dir);
  return s;
}

const Agent* State::FindAgent(std::string_view id) const {
  auto it = Agents.find(id);
  return it == Agents.end() ? nullptr : it->second.get();
}

const Session* State::FindSession(std::string_view id) const {
  auto it = Sessions.find(id);
  return it == Sessions.end() ? nullptr : it->second.get();
}

// Asking changes the answer: the insert succeeds only the first time for an id, so call this only
// when the record is about to be copied. Before any publication, own_since is left untouched.
bool State::FirstEditSincePublished(const std::string& id) {
  return records_published && own_since.insert(id).second;
}

Agent* State::EditAgent(const std::string& id) {
  // An unknown id must leave here, or the next step would list it in own_since without a record
  // behind it.
  if (!Agents.contains(id)) return nullptr;
  return Edit(Agents, id, FirstEditSincePublished(id));
}
Session* State::EditSession(const std::string& id) {
  if (!Sessions.contains(id)) return nullptr;
  return Edit(Sessions, id, FirstEditSincePublished(id));
}
Agent* State::PutAgent(Agent a) {
  // A record just put is in no published copy, so listing it spares a needless copy on its first
  // edit. The id is read before the move below takes it.
  if (records_published) own_since.insert(a.ID);
  return Put(Agents, std::move(a));
}
Session* State::PutSession(Session s) {
  if (records_published) own_since.insert(s.ID);
  return Put(Sessions, std::move(s));
}
void State::RemoveAgent(const std::string& id) { Agents.erase(id); }
void State::RemoveSession(const std::string& id) { Sessions.erase(id); }

std::pair<const Agent*, int> State::AgentByName(std::string_view name) const {
  const std::string key = ToLower(TrimSpace(AgentName(name)));
  // An empty key would otherwise match every agent whose name is empty.
  if (key.empty()) return {nullptr, 0};
  // A direct hit on an id ends the search with a count of 1, even if other agents carry the same
  // name. The scan below runs only when neither form of the key is an id.
  if (const Agent* a = FindAgent(key)) return {a, 1};
  if (const Agent* a = FindAgent(std::string(kAgentPrefix) + key)) return {a, 1};
  const Agent* first = nullptr;
  int count = 0;
  for (const auto& [id, a] : Agents) {
    if (a == nullptr) continue;
    // One agent can match by name and by id, but is counted once.
    if (ToLower(a->Name) == key || SplitAgentID(id).first == key) {
      if (first == nullptr) first = a.get();
      ++count;
    }
  }
  return {first, count};
}

// The list holds the records too, so while it lives, editing a listed session makes a copy and the
// list keeps showing the old values.
std::vector<std::shared_ptr<const Session>> State::SessionsSorted() const {
  std::vector<std::shared_ptr<const Session>> out;
  out.reserve(Sessions.size());
  for (const auto& [id, s] : Sessions) {
    if (s != nullptr) out.push_back(s);
  }
  // The table gives ascending ids; a stable sort keeps them for equal starts.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->StartedAt > b->StartedAt; });
  return out;
}

bool State::IsOurs(const Session* s) const { return s != nullptr && IsOursID(s->NativeID, s->ID); }

bool State::IsOursID(const std::string& native, const std::string& id) const {
  if (Ours.empty()) return false;
  // Being a key in Ours is enough; the stored bool is not read. Empty ids are skipped, so they
  // cannot match.
  return (!native.empty() && Ours.contains(native)) || (!id.empty() && Ours.contains(id));
}

void State::SetScopes(const std::map<std::string, std::string>& m) {
  for (const auto& [cwd, scope] : m) scopes[cwd] = scope;
}

std::string State::ScopeOf(const std::string& cwd) const {
  if (auto it = scopes.find(cwd); it != scopes.end()) return it->second;
  // The answer is not kept in scopes, so the resolver runs again on each call for the same folder.
  if (resolve) return resolve(cwd);
  return "";
}

void State::SetSubagentClaims(const std::set<std::string>& natives) {
  // Adds to the claims already there; a second call does not replace the first.
  claims.insert(natives.begin(), natives.end());
  claims_resolved = true;
}

void State::SetSubagentClaims(const std::map<std::string, hooks::SubagentClaim>& m) {
  for (const auto& [native, claim] : m) claims.insert(native);
  claims_resolved = true;
}

bool State::SubagentClaim(const std::string& native, Time at) const {
  // Supplied claims answer for the id alone and ignore `at`. With neither claims nor a probe set,
  // the answer is false.
  if (claims_resolved) return claims.contains(native);
  const ClaimProbe& probe = Seams().claim_note;
  return probe && probe(dir, native, at);
}

void State::MarkOurs(const std::string& native) {
  const auto& now = Seams().now;
  MarkOursAt(native, now ? now() : Now());
}

void State::MarkOursAt(const std::string& native, Time at) {
  if (native.empty()) return;
  // Tests ours_at rather than Ours, so a mark that was stored without a date gets one here.
  if (!ours_at.contains(native)) DateMark(native, at);
  Ours[native] = true;
  TouchOurs(native);
}

void State::DateMark(const std::string& native, Time at) {
  ours_at[native] = at;
  if (IsZero(ours_oldest) || at < ours_oldest) ours_oldest = at;
}

void State::UnmarkOurs(const std::string& native) {
  Ours.erase(native);
  ours_at.erase(native);
  TouchOurs(native);
}

namespace {

bool ClaimNote(const std::string& dir, const std::string& native, Time at) {
  return hooks::FreshSubagentClaim(dir, native, at).has_value() ||
         hooks::PeekSubagentAnnounce(dir, native, at).has_value();
}

}  // namespace

ModelSeams& Seams() {
  // One set for the whole process, built on first use: replacing a member through the returned
  // reference affects every State.
  static ModelSeams seams{[] { return Now(); }, ClaimNote};
  return seams;
}

}  // namespace kesh::registry
