/*
 * Grades a session by a fixed order of checks in which the first match wins, and folds declared
 * capacities into one state for each room. The offline check sits in the middle of the grading, so
 * moving it changes the result for waiting and ended sessions. The capacity fold works in two
 * passes: it first gathers the caps and the winning declaration of each room, then turns each pair
 * into a state with the same rule used for a single session.
 */
#include "engine/owner_grade.h"

#include <string_view>

#include "base/strings.h"
#include "registry/rows.h"
#include "work/core/records.h"
#include "work/core/repository.h"

namespace kesh::engine {
std::pair<bool, std::optional<Time>> sessionOffline(const wire::Session& s, const ownerClock& clock) {
  // A process id or any liveness reading, even false, rules offline out, so silence counts only
  // where nothing is known of the process.
  if (IsZero(clock.now) || clock.offlineAfter <= Duration{0} || !IsZero(s.ended_at) || s.pid.has_value() ||
      s.status.evidence.pid_alive.has_value()) {
    return {false, std::nullopt};
  }
  Time last = s.started_at;
  const auto& ev = s.status.evidence.last_event_at;
  if (ev.has_value() && !IsZero(*ev)) last = *ev;
  // The limit itself counts as offline: with ten minutes set, a silence of exactly ten minutes is
  // offline and one a nanosecond shorter is not.
  if (IsZero(last) || clock.now - last < clock.offlineAfter) return {false, std::nullopt};
  return {true, last};
}

Owner ownerState(const wire::Session* s, const ownerClock& clock) {
  // Nothing recorded, or nothing read: no work of the owner's to count.
  if (s == nullptr || !IsZero(s->ended_at) || s->visibility.hidden_because == registry::kHiddenNothing ||
      s->visibility.hidden_because == registry::kHiddenOutsideWindow) {
    return ownerNotCounted;
  }
  // Compared as views: the literals' lengths are known, so no strlen.
  const std::string_view state = s->status.state;
  // Tested before the offline check, so a question to the owner keeps its grade however long the
  // session has been silent. A permission prompt falls through and ends as ownerNeedsLook.
  if (state == "waiting" && std::string_view(s->status.evidence.rare->signal) != "permission_prompt") {
    return ownerNeedsYou;
  }
  // Comes before the "ended" test, so a silent session in that state without an end time still
  // needs a look.
  if (sessionOffline(*s, clock).first) return ownerNeedsLook;
  if (state == "ended") return ownerNotCounted;
  if (state == "capped" || state == "stalled" || state == "waiting" || state == "disconnected") {
    return ownerNeedsLook;
  }
  if (state == "working") return ownerWorking;
  return ownerResting;
}

bool sessionOpenWaiting(const wire::Session& s, const ownerClock& clock) {
  return (!s.agent.has_value() || s.agent->empty()) && ownerState(&s, clock) == ownerResting &&
         s.status.evidence.pid_alive.value_or(false);
}

}  // namespace kesh::engine

namespace kesh::engine {

// Trimming and lower-casing make " Draining " read as "draining". A cap gives "exhausted" whatever
// the word, and a blank or unknown word leaves the state to the cap alone.
CapacityFold foldCapacityFor(std::string_view agent, bool capped, std::string_view declared) {
  const std::string lowered = ToLower(TrimSpace(declared));
  const std::string_view word = lowered;
  if (word == "draining") return {capped ? "exhausted" : "draining", ""};
  if (word == "available") {
    if (!capped) return {"available", ""};
    return {"exhausted", work::CapacityConflict(agent)};
  }
  if (word == "exhausted") return {"exhausted", ""};
  return {capped ? "exhausted" : "available", ""};
}

namespace {

struct capacityRoomState {
  bool capped = false;
  std::string word;
  Time at{};
};

void observeCapacityRoom(std::map<CapacityRoom, capacityRoomState>& rooms, const CapacityRoom& key,
                         bool capped, const DeclaredCapacity& d) {
  // Creates the room even for a session with no cap and no declaration, so that room later folds
  // to "available".
  capacityRoomState& r = rooms[key];
  if (capped) r.capped = true;
  if (d.word.empty()) return;
  // The first word is taken whatever its time. After that only a strictly later one replaces it,
  // and word and time change together.
  if (r.word.empty() || d.at > r.at) {
    r.word = d.word;
    r.at = d.at;
  }
}

}  // namespace

CapacityFolds foldCapacities(const std::vector<wire::Session>& rows, const CapacityLookups& look) {
  CapacityFolds out;
  std::map<CapacityRoom, capacityRoomState> rooms;
  for (const wire::Session& s : rows) {
    if (!IsZero(s.ended_at) || !s.agent || s.agent->empty()) continue;
    const bool capped = s.status.state == "capped";
    DeclaredCapacity d;
    if (look.DeclaredFor) d = look.DeclaredFor(s.id.str());
    // Stored before the name and repository checks, so a session that enters no room still has its
    // state. The agent is blank because the conflict text is dropped here.
    if (!s.id.empty()) out.bySession[s.id.str()] = foldCapacityFor("", capped, d.word).State;
    const std::string name =
        ToLower(TrimSpace(look.NameOf ? look.NameOf(s.agent->str()) : s.agent->view()));
    if (name.empty()) continue;
    std::vector<std::string> repos;
    if (look.ReposOf) {
      auto [got, usable] = look.ReposOf(s);
      // An unusable row is kept out of the machine-wide room as well. With no ReposOf at all, that
      // room is the only one it enters.
      if (!usable) continue;
      repos = std::move(got);
    }
    observeCapacityRoom(rooms, {name, ""}, capped, d);
    for (const std::string& id : repos) {
      std::string key = work::RepositoryKey(id);
      // A blank key would name the machine-wide room, which has already been observed.
      if (!key.empty()) observeCapacityRoom(rooms, {name, key}, capped, d);
    }
  }
  for (const auto& [key, r] : rooms) out.rooms[key] = foldCapacityFor(key.first, r.capped, r.word);
  return out;
}

}  // namespace kesh::engine
