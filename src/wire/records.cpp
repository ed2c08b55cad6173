/*
 * Judges a status and decides whether its row is shown, both from the state word and a few facts
 * beside it. CheckStatus asks BrokenRule for the first broken rule and turns it into an error
 * through StatusRuleText; the Status codec calls it before writing, so one bad status fails the
 * encoding around it. Visible walks an ordered list of cases, and VisibleAgent reuses its answer
 * but never lets a row be hidden.
 */
#include "wire/records.h"

namespace kesh::wire {

std::optional<StatusRule> BrokenRule(const Status& s) {
  const Evidence& ev = s.evidence;
  // A wake time that is present but zero counts as missing.
  if (s.state == kStateAsleep && (!ev.rare->next_wake_at || IsZero(*ev.rare->next_wake_at))) {
    return StatusRule::kAsleepNeedsWake;
  }
  // An unknown pid_alive breaks the rule just as false does.
  if (s.state == kStateStalled && !(ev.pid_alive && *ev.pid_alive)) {
    return StatusRule::kStalledNeedsAlive;
  }
  if (s.state == kStateIdle && (!ev.pending_work || ev.pending_work->items == 0)) {
    return StatusRule::kIdleNeedsWork;
  }
  // Tested after the liveness rule, so a stalled status with a running call and no pid_alive
  // reports kStalledNeedsAlive.
  if (s.state == kStateStalled && ev.in_flight) return StatusRule::kStalledNotInFlight;
  if (s.state == kStateDisconnected && ev.source.empty()) {
    return StatusRule::kDisconnectedNeedsSource;
  }
  // State words not named above, such as "working" or "quiet", pass whatever their evidence holds.
  return std::nullopt;
}

std::string_view StatusRuleText(StatusRule rule) {
  switch (rule) {
    case StatusRule::kAsleepNeedsWake:
      return "wire: an \"asleep\" status must carry evidence.next_wake_at — without one "
             "nothing promises the agent is coming back";
    case StatusRule::kStalledNeedsAlive:
      return "wire: a \"stalled\" status must carry evidence.pid_alive: true — stalled means "
             "alive but stuck, and a session whose liveness cannot be established is over, "
             "not stalled";
    case StatusRule::kIdleNeedsWork:
      return "wire: an \"idle\" status must carry evidence.pending_work — amendment v2a.2 "
             "defines idle as a named agent with work pending, and pending work is phase-2b "
             "data that does not exist yet, so nothing may read idle";
    case StatusRule::kStalledNotInFlight:
      return "wire: a \"stalled\" status must not carry evidence.in_flight — a session inside "
             "a running tool call is busy, not silent";
    case StatusRule::kDisconnectedNeedsSource:
      return "wire: a \"disconnected\" status must name the SOURCE it came from — disconnected "
             "is a statement about a source, never about one session";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new rule lacks its text.
  return "wire: the status breaks a rule";
}

::kesh::Status CheckStatus(const Status& s) {
  if (auto rule = BrokenRule(s)) {
    return Fail(Code::kInvalidArgument, std::string(StatusRuleText(*rule)));
  }
  return Ok();
}

namespace {

Visibility Shown(std::string_view because) {
  Visibility v;
  v.shown = true;
  v.shown_because = because;
  return v;
}

Visibility Hidden(std::string_view because) {
  Visibility v;
  v.hidden_because = because;
  return v;
}

constexpr std::string_view kPendingReason = "quiet, but it has work pending";

}  // namespace

Visibility Visible(std::string_view state, const PendingWork* pending,
                   std::string_view needs_you) {
  // The fixed sentences are made once, so that every row copying one shares
  // its text.
  static const Visibility pendingWork = Shown(kPendingReason);
  static const Visibility capped = Shown("it cannot work, a limit is reached");
  static const Visibility stalled = Shown("should be producing, is not");
  static const Visibility waiting = Shown("it asked you something");
  static const Visibility working = Shown("running and producing");
  static const Visibility disconnected = Shown("Kesh cannot see the source this session comes from");
  static const Visibility ended = Hidden("finished with nothing pending");
  static const Visibility quiet = Hidden("quiet, and Kesh cannot show it is stuck; nothing pending");
  static const Visibility asleep = Hidden("scheduled, ran, finished, nothing pending");
  // Comes first so that the caller's sentence wins over every state, even "ended". It varies by
  // call, so it is built anew.
  if (!needs_you.empty()) return Shown(needs_you);
  if (state == kStateIdle) return pendingWork;
  if (state == kStateCapped) return capped;
  if (state == kStateStalled) return stalled;
  if (state == kStateWaiting) return waiting;
  if (state == kStateWorking) return working;
  if (state == kStateDisconnected) return disconnected;
  // Must stand before the hiding states: "quiet" with 2 items is shown with the pending reason,
  // while 0 items or null falls through to hidden.
  if (pending != nullptr && pending->items >= 1) return pendingWork;
  if (state == kStateEnded) return ended;
  if (state == kStateQuiet) return quiet;
  if (state == kStateAsleep) return asleep;
  return Shown("state " + std::string(state) +
               " is not one this daemon can classify, so it is shown rather than hidden");
}

Visibility VisibleAgent(std::string_view state, const PendingWork* pending,
                        std::string_view needs_you) {
  static const Visibility named = Shown("a named agent is always shown");
  Visibility v = Visible(state, pending, needs_you);
  // Replaces the whole value, so no hidden_because is left beside shown: "ended" without work
  // becomes shown as a named agent.
  if (!v.shown) v = named;
  return v;
}

}  // namespace kesh::wire
