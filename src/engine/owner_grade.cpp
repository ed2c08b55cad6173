#include "engine/owner_grade.h"

#include <string_view>

namespace kesh::engine {
namespace {

constexpr std::string_view kNothingRecorded =
    "nothing has been recorded in this session — no model has answered in it and no tool has run";

}  // namespace

std::pair<bool, std::optional<Time>> sessionOffline(const wire::Session& s, const ownerClock& clock) {
  if (IsZero(clock.now) || clock.offlineAfter <= Duration{0} || !IsZero(s.ended_at) || s.pid.has_value() ||
      s.status.evidence.pid_alive.has_value()) {
    return {false, std::nullopt};
  }
  Time last = s.started_at;
  const auto& ev = s.status.evidence.last_event_at;
  if (ev.has_value() && !IsZero(*ev)) last = *ev;
  if (IsZero(last) || clock.now - last < clock.offlineAfter) return {false, std::nullopt};
  return {true, last};
}

Owner ownerState(const wire::Session* s, const ownerClock& clock) {
  if (s == nullptr || !IsZero(s->ended_at) || s->visibility.hidden_because == kNothingRecorded) {
    return ownerNotCounted;
  }
  const std::string& state = s->status.state;
  if (state == "waiting" && s->status.evidence.signal != "permission_prompt") return ownerNeedsYou;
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
