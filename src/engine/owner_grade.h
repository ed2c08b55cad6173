#pragma once
// How much a session matters to its owner right now, and the offline check
// it rests on. Pure functions of their arguments.

#include <optional>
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
