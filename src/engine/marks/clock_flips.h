#pragma once
// When a topic changes by the clock alone: the next instants the question
// topics flip with no store write. Every
// candidate is combined with wire::Sooner; a zero instant means no flip.
//
// Pure functions; safe from any thread.

#include "base/duration.h"
#include "base/time.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {

// The first whole UTC minute at or after t.
Time CeilMinute(Time t);
// When the instance rows' offline test first turns true for a session that
// has not ended, carries no pid and has no liveness answer; zero for none
// or when offline_after is not positive.
Time OfflineNextFlip(const wire::Sessions* sessions, Duration offline_after, Time now);
// The next change of the live runs: recent activity going stale after gap,
// a plan-less run passing ten minutes, or the next ETA reminder.
Time RunsClockFlip(const std::vector<wire::Run>& runs, Duration gap, Time eta_next, Time now);
// The earlier of two instants where zero is unset.
Time Earliest(Time a, Time b);

// The LiveBy sentence of a run kept live by its transcript alone.
inline constexpr std::string_view kLiveByRecentActivity =
    "this child's transcript has recent activity";

}  // namespace kesh::engine
