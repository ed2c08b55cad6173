/*
 * Turns stored session and run times into instants at which a view changes without any write. Both
 * flip functions fold their candidates through wire::Sooner, starting from a zero instant.
 */
#include "engine/marks/clock_flips.h"

#include "wire/scalars.h"

namespace kesh::engine {

Time CeilMinute(Time t) {
  // 12:00:30 is cut to 12:00 and moves up to 12:01; an exact 12:00 is returned as is.
  Time cut = Truncate(t, kMinute);
  return cut < t ? cut + kMinute : t;
}

Time OfflineNextFlip(const wire::Sessions* sessions, Duration offline_after, Time now) {
  if (sessions == nullptr || offline_after <= Duration::zero()) return {};
  Time next{};
  for (const auto& row : sessions->sessions) {
    if (!IsZero(row.ended_at) || row.pid) continue;
    const wire::Evidence& ev = row.status.evidence;
    if (ev.pid_alive.has_value()) continue;
    // A missing or zero last event falls back to the start time.
    Time base = ev.last_event_at && !IsZero(*ev.last_event_at) ? *ev.last_event_at : row.started_at;
    if (IsZero(base)) continue;
    next = wire::Sooner(next, base + offline_after, now);
  }
  return next;
}

Time RunsClockFlip(const std::vector<wire::Run>& runs, Duration gap, Time eta_next, Time now) {
  Time next = wire::Sooner(Time{}, eta_next, now);
  for (const auto& r : runs) {
    if (!r.live) continue;
    if (r.live_by == kLiveByRecentActivity && !IsZero(r.last_seen)) {
      // The extra nanosecond puts the candidate strictly past the gap.
      next = wire::Sooner(next, r.last_seen + gap + kNanosecond, now);
    }
    if (!r.plan && !IsZero(r.started_at)) {
      next = wire::Sooner(next, r.started_at + 10 * kMinute + kNanosecond, now);
    }
  }
  return next;
}

Time Earliest(Time a, Time b) {
  if (IsZero(a)) return b;
  return !IsZero(b) && b < a ? b : a;
}

}  // namespace kesh::engine
