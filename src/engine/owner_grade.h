#pragma once
// How much a session matters to its owner right now, and the offline check
// it rests on. Pure functions of their arguments.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "base/duration.h"
#include "base/time.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {

enum Owner : int {
  ownerNotCounted = 0,
  ownerResting = 1,
  ownerNeedsLook = 2,
  ownerNeedsYou = 3,
  ownerWorking = 4,
};

// A zero now or an offlineAfter of zero or less switches the offline check
// off; the zero clock grades without it.
struct ownerClock {
  Time now;
  Duration offlineAfter{0};
};

// The grade of a session; null grades ownerNotCounted.
Owner ownerState(const wire::Session* s, const ownerClock& clock);

// (offline, since the last sign of life when offline).
std::pair<bool, std::optional<Time>> sessionOffline(const wire::Session& s, const ownerClock& clock);

// Unbound, resting, and its process seen alive.
bool sessionOpenWaiting(const wire::Session& s, const ownerClock& clock);

}  // namespace kesh::engine

namespace kesh::engine {

// ---- The capacity fold ----
// What a session's declared capacity means now, and the folds per agent
// and repository the work board shows.

struct CapacityFold {
  std::string State;     // "available", "draining" or "exhausted"
  std::string Conflict;  // set only for a capped session that declared "available"
  friend bool operator==(const CapacityFold&, const CapacityFold&) = default;
};

// The fold of one declaration; the conflict names agent ("this agent"
// when blank).
CapacityFold foldCapacityFor(std::string_view agent, bool capped, std::string_view declared);

// (agent name lower-cased, repository key; "" machine-wide).
using CapacityRoom = std::pair<std::string, std::string>;

struct CapacityFolds {
  std::map<CapacityRoom, CapacityFold> rooms;
  std::map<std::string, std::string> bySession;  // session id → state word
};

// A session row's declared capacity and when; an empty word for none.
struct DeclaredCapacity {
  std::string word;
  Time at{};
};

// The lookups the fold takes; any may be empty. NameOf gives the agent
// name of an agent id; ReposOf a row's repository ids and whether the row
// is usable; DeclaredFor a session id's declaration.
struct CapacityLookups {
  std::function<std::string(const std::string& agent_id)> NameOf;
  std::function<std::pair<std::vector<std::string>, bool>(const wire::Session&)> ReposOf;
  std::function<DeclaredCapacity(const std::string& session_id)> DeclaredFor;
};

// Folds every live, bound row into its rooms: a capped session caps its
// rooms for good; a later declaration wins, the first on equal times.
CapacityFolds foldCapacities(const std::vector<wire::Session>& rows, const CapacityLookups& look);

}  // namespace kesh::engine
