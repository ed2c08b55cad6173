/*
 * Turns a session or agent record, the clock and the daemon's inputs into a state word with its
 * evidence. SessionStatus tests its cases in a fixed order and returns at the first that holds:
 * ended, disconnected, capped, waiting, in a tool call, at a turn boundary, no turn open, and last
 * the quiet time against the gap and stall limits. NextFlip follows the same order to find when
 * time alone changes that answer, so a case added or moved in one has to be matched in the other.
 * Both read last activity and quiet time from the same End and share the helpers for lost sources,
 * caps and questions. CappedFromRuntimes builds the map that CapFor looks up and CapEvidence
 * judges.
 */
#include "registry/status.h"

#include <fmt/format.h>

#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "hooks/event.h"
#include "wire/steady.h"

namespace kesh::registry {

namespace {

constexpr std::string_view kDisconnectedDetail =
    "the daemon cannot read this source, so it cannot say what this session is doing";
constexpr std::string_view kInToolCall =
    "a session inside a tool call is busy, not silent, so it is never stalled however long the "
    "call takes";
constexpr std::string_view kNoCaptureQuestion =
    "a question in the session's terminal (the hook that ran predates question capture)";

std::optional<Time> tp(Time t) { return t; }

// Whole seconds, with a negative span reported as 0.
int64_t secs(Duration d) { return d < Duration::zero() ? 0 : d / kSecond; }

std::string Short(Duration d) { return wire::ShortSpan(d); }

wire::InFlight InFlightOf(const ToolCall& c, Time now) {
  return wire::InFlight{c.Tool, c.ID, c.StartedAt, (now - c.StartedAt) / kSecond, c.ThreadID};
}

// The conversation's own last time, or the last activity of the session when none was recorded.
Time ConvLast(const Session& s, Time last) { return IsZero(s.LastConvAt) ? last : s.LastConvAt; }

// A question counts as open until the conversation has moved more than gap past its start. With a
// 120 s gap, conversation 120 s after the start leaves it open and 121 s closes it.
bool OwnAskOpen(const Session& s, const ToolCall& c, Time last, Duration gap) {
  return IsOwnAsk(&c) && !(ConvLast(s, last) > c.StartedAt + gap);
}

// The own question the status cites: the latest start, ties to the smaller key.
const ToolCall* OpenOwnAsk(const Session& s, Time last, Duration gap) {
  // Points into s.InFlight, so the result is valid only while s and that map stay unchanged.
  const ToolCall* best = nullptr;
  for (const auto& [key, c] : s.InFlight) {
    if (!OwnAskOpen(s, c, last, gap)) continue;
    // The strict comparison keeps the first entry met on a tie, so the smaller key wins only while
    // InFlight iterates in key order.
    if (best == nullptr || c.StartedAt > best->StartedAt) best = &c;
  }
  return best;
}

// A question read from the session's notification text rather than from a tool call. Check open
// first: cls and since can be filled in even when it is false.
struct TerminalQuestion {
  bool open = false;
  hooks::NotificationClass cls = hooks::NotificationClass::kInfo;
  Time since;
};

TerminalQuestion QuestionOpen(const Session& s, Time last, Duration gap) {
  TerminalQuestion q;
  if (s.Rare->Question.empty()) return q;
  q.cls = hooks::ClassifyNotification("", s.Rare->Question);
  // An informational notice asks nothing, so it must not turn the session into a waiting one.
  if (q.cls == hooks::NotificationClass::kInfo) return q;
  q.since = IsZero(s.Rare->QuestionSince) ? last : s.Rare->QuestionSince;
  // With neither QuestionSince nor LastConvAt recorded, both sides start from last, so the
  // question stays open.
  q.open = !(ConvLast(s, last) > q.since + gap);
  return q;
}

const Source* DisconnectedBy(const Session& s, const Inputs& in) {
  const Source* src = in.SourceFor(s);
  // A source without an ID does not count, because the ID is what the disconnected status names as
  // its evidence source.
  return src != nullptr && src->unreadable() && !src->ID.empty() ? src : nullptr;
}

const RuntimeCap& CapFor(const Session& s, const Inputs& in) {
  // The static empty cap keeps the returned reference valid when the runtime has no entry;
  // CapEvidence finds no sentence in it and answers false.
  static const RuntimeCap kNone;
  auto it = in.Capped.find(s.Runtime);
  return it == in.Capped.end() ? kNone : it->second;
}

std::string QuietDetail(const Session& s, const Inputs& in, const End& e) {
  if (e.PIDKnown && !e.PIDAlive) return "the process for this session is gone";
  if (e.PIDKnown && s.Discovery == kDiscoveryHook) return "quiet for " + Short(e.Quiet);
  if (e.PIDKnown) {
    return "quiet for " + Short(e.Quiet) +
           "; its process is alive, but this session was found in its transcript rather than "
           "announced by a hook, so it has no turn boundaries and a finished turn cannot be told "
           "from a stuck one — run `kesh integrate install`";
  }
  return fmt::format(
      "quiet for {} and no pid is recoverable for this session, so it cannot be shown to be "
      "stuck; it is treated as ended after {} of silence",
      Short(e.Quiet), Short(in.endAfter()));
}

// Builds the quiet status, or the idle one when an agent's session still has work pending. The
// evidence is filled in before that choice, so both states carry the same facts.
wire::Status QuietStatus(const Session& s, const Inputs& in, const End& e, std::string detail,
                         bool at_boundary) {
  wire::Status st;
  wire::Evidence& ev = st.evidence;
  ev.last_event_at = tp(e.LastActivity);
  ev.quiet_for_s = secs(e.Quiet);
  ev.source = SourceOf(s);
  ev.detail = std::move(detail);
  if (at_boundary) ev.at_turn_boundary = true;
  // The evidence names either the pid's liveness or the silence limit, never both, and a limit of
  // 0 is left out.
  if (e.PIDKnown) {
    ev.pid_alive = e.PIDAlive;
  } else if (in.EndAfterS > 0) {
    ev.ends_after_s = in.EndAfterS;
  }
  st.since = e.LastActivity;
  // Idle needs a bound agent, at least one item and a named source. The work is looked up by
  // session ID, not by agent ID.
  if (!s.AgentID.empty()) {
    auto it = in.PendingWork.find(s.ID);
    if (it != in.PendingWork.end() && it->second.items > 0 && !it->second.source.empty()) {
      st.state = wire::kStateIdle;
      ev.pending_work = it->second;
      return st;
    }
  }
  st.state = wire::kStateQuiet;
  return st;
}

std::string EndedDetail(const Inputs& in, const End& e) {
  if (e.Rule == kRuleInactive) {
    return fmt::format(
        "no pid was recoverable and nothing has been written for {} (the limit is {}), so this "
        "session is over; nothing recorded why, so the reason is unknown",
        Short(e.Quiet), Short(in.endAfter()));
  }
  if (e.Rule == kRulePidGone) {
    return fmt::format(
        "process {} is no longer running, so this session is over; nothing recorded why, so "
        "the reason is unknown",
        e.PID);
  }
  if (e.Rule == kRuleSuperseded) {
    return fmt::format(
        "process {} is running a newer session now, so this one is over; nothing recorded why, "
        "so the reason is unknown",
        e.PID);
  }
  if (e.Rule == kRuleRuntimeReported) {
    return "the runtime reported this session ended (" + e.Reason + ")";
  }
  // Any other rule gets a sentence that claims no cause.
  return "this session is over";
}

// Here since is the moment of the end, which may differ from the last activity. The evidence
// source stays unset, unlike in the other session states.
wire::Status EndedStatus(const Inputs& in, const End& e) {
  wire::Status st;
  st.state = wire::kStateEnded;
  st.since = e.At;
  wire::Evidence& ev = st.evidence;
  ev.last_event_at = tp(e.LastActivity);
  ev.ended_by_rule = e.Rule;
  ev.quiet_for_s = secs(e.Quiet);
  ev.detail = EndedDetail(in, e);
  if (e.PIDKnown) ev.pid_alive = e.PIDAlive;
  if (e.Rule == kRuleInactive) ev.ends_after_s = in.EndAfterS;
  return st;
}

std::string TasksSentence(const Session& s) {
  return fmt::format("the turn ended with {} background task(s) still running ({})",
                     s.Rare->BackgroundTasks.size(), Join(s.Rare->BackgroundTasks, " · "));
}

// When the session's quiet reaches d, by the watch clock; zero when it
// already has or never will.
Time QuietReaches(const Session& s, const Inputs& in, const End& e, Duration d) {
  if (e.Quiet >= d) return Time{};
  Time t = e.LastActivity + d;
  const Source* src = in.SourceFor(s);
  // Silence is not counted past the moment the source became unreadable, so t holds only if that
  // moment is still ahead and t does not lie beyond it. With the source lost a minute ago, a
  // session one minute short of a 4 h limit gets zero, not a flip in one minute.
  if (src != nullptr && src->unreadable() && !IsZero(src->Since)) {
    return src->Since > in.Now && t <= src->Since ? t : Time{};
  }
  return t;
}

// Prints the percentage without decimals: "Claude", "5-hour" and 100 give "Claude 5-hour window at
// 100%". For a model's cap the model name takes the place of the window.
std::string CapDetail(std::string_view label, std::string_view window, double percent) {
  std::string out = fmt::format("{} {} window at ", label, window);
  AppendFloat(out, percent, 'f', 0, 64);
  out += '%';
  return out;
}

std::string AlsoDeclaredNote(const Agent& a) {
  if (a.AlsoDeclaredIn.empty()) return "";
  return " (ALSO declared in " + Join(a.AlsoDeclaredIn, ", ") +
         " — Kesh used the primary checkout; the others are ignored)";
}

}  // namespace

wire::Status SessionStatus(const Session& s, const Inputs& in) {
  return SessionStatus(s, in, Decide(s, in));
}

wire::Status SessionStatus(const Session& s, const Inputs& in, const End& e) {
  // An end outranks the rest, even a question or tool call still in flight.
  if (e.Ended) return EndedStatus(in, e);
  const Time last = e.LastActivity;
  const Duration gap = in.workingGap();
  const Duration stall = in.stallAfter();
  wire::Status st;
  wire::Evidence& ev = st.evidence;
  ev.last_event_at = tp(last);

  // Tested before the cases that read the session's own records, because those may have stopped
  // arriving.
  if (const Source* src = DisconnectedBy(s, in)) {
    st.state = wire::kStateDisconnected;
    st.since = src->Since;
    ev.rare.Edit().link_lost_at = tp(src->Since);
    ev.observer = "daemon";
    ev.source = src->ID;
    ev.detail = src->Detail.empty() ? std::string(kDisconnectedDetail) : src->Detail;
    return st;
  }
  ev.source = SourceOf(s);
  // A sentence can come back with capped false; it is then dropped and the later tests go on.
  if (auto [sentence, capped] = CapEvidence(s, CapFor(s, in), last); capped) {
    st.state = wire::kStateCapped;
    st.since = last;
    ev.rare.Edit().signal = "usage_cap";
    ev.detail = std::move(sentence);
    return st;
  }
  // Must come before the Oldest test: a question is itself a call in flight and would otherwise be
  // reported as working. One the conversation has moved past still lands there.
  if (const ToolCall* ask = OpenOwnAsk(s, last, gap)) {
    st.state = wire::kStateWaiting;
    st.since = ask->StartedAt;
    ev.rare.Edit().question = ask->Question.empty() ? std::string(kNoCaptureQuestion) : ask->Question;
    ev.in_flight = InFlightOf(*ask, in.Now);
    return st;
  }
  if (TerminalQuestion q = QuestionOpen(s, last, gap); q.open) {
    st.state = wire::kStateWaiting;
    st.since = q.since;
    ev.rare.Edit().question = s.Rare->Question;
    if (q.cls == hooks::NotificationClass::kPermission) ev.rare.Edit().signal = "permission_prompt";
    // The question came as a notification, so the newest own call, if there is one, is attached as
    // context.
    if (const ToolCall* own = s.NewestOwn()) ev.in_flight = InFlightOf(*own, in.Now);
    return st;
  }
  // No time limit is applied here, so a call of 40 minutes is still working under a 10-minute
  // stall limit.
  if (const ToolCall* call = s.Oldest()) {
    st.state = wire::kStateWorking;
    st.since = call->StartedAt;
    ev.quiet_for_s = secs(e.Quiet);
    ev.in_flight = InFlightOf(*call, in.Now);
    ev.detail = kInToolCall;
    return st;
  }
  if (s.AtTurnBoundary) {
    if (s.Rare->BackgroundTasks.empty()) {
      return QuietStatus(s, in, e,
                         "finished its turn " + Short(e.Quiet) +
                             " ago and nothing is queued; it is hidden because nothing is "
                             "running and nothing is pending",
                         true);
    }
    std::string tasks = TasksSentence(s);
    // Background tasks hold the session in working up to the stall limit. With 600 s, 599 s of
    // quiet is still working and 600 s is quiet.
    if (e.Quiet < stall) {
      st.state = wire::kStateWorking;
      st.since = last;
      ev.at_turn_boundary = true;
      ev.quiet_for_s = secs(e.Quiet);
      ev.detail = tasks +
                  " — the work continues outside the transcript, and the next turn's Stop will "
                  "say whether it is done";
      return st;
    }
    return QuietStatus(s, in, e,
                       tasks + " " + Short(e.Quiet) + " ago; nothing has been written since", true);
  }
  // Only hook-announced sessions have turn boundaries to go by. One found in its transcript goes
  // on to the time tests even with TurnOpen false.
  if (s.Discovery == kDiscoveryHook && !s.TurnOpen) {
    return QuietStatus(s, in, e,
                       "quiet " + Short(e.Quiet) +
                           " and no turn is open — nothing has been asked of this session since "
                           "it started, so it is not working and nothing can be stuck",
                       false);
  }
  // Limits belong to the next band: with 120 and 600, 119 s of quiet expects a gap of 120, 120 s
  // expects 600, and 600 s leaves both working branches.
  if (e.Quiet < gap) {
    st.state = wire::kStateWorking;
    st.since = s.StartedAt;
    ev.expected_gap_s = in.WorkingGapS;
    return st;
  }
  if (e.Quiet < stall) {
    st.state = wire::kStateWorking;
    st.since = s.StartedAt;
    ev.expected_gap_s = in.StallAfterS;
    ev.quiet_for_s = secs(e.Quiet);
    return st;
  }
  // Stalled is claimed only with a live pid and a hook's turn signals; without either, silence
  // proves nothing and the session falls to quiet.
  if (e.PIDKnown && e.PIDAlive && s.Discovery == kDiscoveryHook && s.Oldest() == nullptr) {
    st.state = wire::kStateStalled;
    // The moment the limit was crossed, not the last event: 700 s of quiet under a 600 s limit
    // gives 100 s ago.
    st.since = last + stall;
    ev.rare.Edit().threshold_s = in.StallAfterS;
    ev.quiet_for_s = secs(e.Quiet);
    ev.pid_alive = true;
    ev.detail = "nothing written for " + Short(e.Quiet) +
                ", the process is alive and no tool call is running — this should be producing "
                "and is not";
    return st;
  }
  return QuietStatus(s, in, e, QuietDetail(s, in, e), false);
}

Time NextFlip(const Session& s, const Inputs& in, const End& e) {
  if (e.Ended) {
    if (HoldsLostQuestion(&s, e.At, in.Now)) {
      // The hold still covers its last instant, so the change comes one nanosecond after it.
      return wire::Sooner(Time{}, e.At + kLostQuestionHold + kNanosecond, in.Now);
    }
    return Time{};
  }
  const Time last = e.LastActivity;
  const Duration gap = in.workingGap();
  Time next;
  // Without a pid, silence alone ends a session in whatever state it is, so this moment is carried
  // through the returns below.
  if (!e.PIDKnown && in.EndAfterS > 0) {
    next = wire::Sooner(next, QuietReaches(s, in, e, in.endAfter()), in.Now);
  }
  // These states do not depend on the quiet time, so the passing of time can change nothing but
  // the end.
  if (DisconnectedBy(s, in) != nullptr || CapEvidence(s, CapFor(s, in), last).second ||
      OpenOwnAsk(s, last, gap) != nullptr || QuestionOpen(s, last, gap).open ||
      s.Oldest() != nullptr) {
    return next;
  }
  auto at_stall = [&] {
    return wire::Sooner(next, QuietReaches(s, in, e, in.stallAfter()), in.Now);
  };
  if (s.AtTurnBoundary) return s.Rare->BackgroundTasks.empty() ? next : at_stall();
  if (s.Discovery == kDiscoveryHook && !s.TurnOpen) return next;
  // The state word stays working across the gap, but expected_gap_s changes and quiet_for_s
  // appears, so it counts as a flip.
  if (e.Quiet < gap) return wire::Sooner(next, QuietReaches(s, in, e, gap), in.Now);
  // Past the stall limit the session is already stalled or quiet; only the inactivity end can
  // follow.
  if (e.Quiet >= in.stallAfter()) return next;
  return at_stall();
}

bool HoldsLostQuestion(const Session* s, Time ended_at, Time now) {
  if (s == nullptr || IsZero(ended_at) || now > ended_at + kLostQuestionHold) return false;
  // Whether the conversation moved past the question is not asked here, unlike in OpenOwnAsk;
  // being in flight is enough.
  for (const auto& [key, c] : s->InFlight) {
    if (IsOwnAsk(&c)) return true;
  }
  return false;
}

wire::Status AgentStatus(const Agent& a, const Session* live, const Inputs& in) {
  if (live != nullptr) return SessionStatus(*live, in);
  wire::Status st;
  wire::Evidence& ev = st.evidence;
  const bool has_wake = !IsZero(a.WrapperNextWakeAt);
  // Asleep needs a wake time strictly ahead. One equal to now counts as passed, and AgentNeedsYou
  // draws the line at the same place.
  if (has_wake && a.WrapperNextWakeAt > in.Now) {
    st.state = wire::kStateAsleep;
    st.since = a.LastRunEndedAt;
    ev.rare.Edit().schedule = a.WrapperSchedule;
    ev.rare.Edit().next_wake_at = tp(a.WrapperNextWakeAt);
    return st;
  }
  if (!a.WrapperSchedule.empty() || has_wake) {
    st.state = wire::kStateQuiet;
    st.since = a.LastSeenAt;
    ev.last_event_at = tp(a.LastSeenAt);
    ev.at_turn_boundary = true;
    ev.rare.Edit().schedule = a.WrapperSchedule;
    if (has_wake) {
      ev.rare.Edit().next_wake_at = tp(a.WrapperNextWakeAt);
      ev.detail =
          "nothing is live and no session started at the declared wake time, so this agent is "
          "not asleep — nothing promises it is coming back";
    } else {
      ev.detail =
          "nothing is live and a schedule is declared with no next wake time, so this agent is "
          "not asleep — nothing promises it is coming back";
    }
    return st;
  }
  // No schedule is known from here on. An agent that is undeclared or has run before is quiet,
  // which leaves "declared" for those that never ran.
  if (!a.Declared || a.SessionCount != 0) {
    st.state = wire::kStateQuiet;
    st.since = a.LastSeenAt;
    ev.last_event_at = tp(a.LastSeenAt);
    ev.at_turn_boundary = true;
    ev.detail = "no session is live and no schedule is known";
    return st;
  }
  st.state = "declared";
  st.since = a.FirstSeenAt;
  ev.rare.Edit().declared_in = a.DeclaredIn;
  ev.rare.Edit().sessions = 0;
  std::string where = builtins::IsCharter(a.DeclaredIn)
                          ? std::string("built into Kesh")
                          : "declared in " + a.DeclaredIn + AlsoDeclaredNote(a);
  ev.detail = where + " · has not run yet";
  return st;
}

std::string AgentNeedsYou(const Agent& a, const Session* live, const Inputs& in) {
  if (live == nullptr && !IsZero(a.WrapperNextWakeAt) && !(a.WrapperNextWakeAt > in.Now)) {
    return "its declared wake time passed and no session started";
  }
  return "";
}

Time AgentWakeFlip(const Agent& a, Time now) {
  return a.WrapperNextWakeAt > now ? a.WrapperNextWakeAt : Time{};
}

std::map<std::string, RuntimeCap> CappedFromRuntimes(const wire::Runtimes* rt, Time now) {
  std::map<std::string, RuntimeCap> out;
  if (rt == nullptr) return out;
  for (const wire::Runtime& r : rt->runtimes) {
    // An unavailable runtime is skipped whatever its windows say.
    if (r.state == wire::kCapStateUnavailable) continue;
    RuntimeCap cap;
    cap.ReadAt = r.observed_at;
    if (const wire::Window* w = wire::BindingCurrentCap(r, now)) {
      cap.Detail = CapDetail(r.label, w->label, w->percent);
    }
    for (const wire::Model& m : r.models) {
      // A model without a name could not be matched to a session, so its cap is dropped.
      if (m.name.empty() || !wire::CurrentCap(m.state, m.resets_at, now, m.percent)) continue;
      cap.Models.push_back(ModelCap{m.name, CapDetail(r.label, m.name, m.percent)});
    }
    if (cap.Detail.empty() && cap.Models.empty()) continue;
    // Stored under the name sessions carry in Runtime, or CapFor would miss it. If two capped
    // entries share an id, the later one replaces the earlier.
    out[r.id == "claude" ? "claude_code" : r.id] = std::move(cap);
  }
  return out;
}

std::pair<std::string, bool> CapEvidence(const Session& s, const RuntimeCap& cap, Time last) {
  std::string sentence = cap.Detail;
  // A cap on the whole runtime applies whatever the session's model; the model caps are searched
  // only without one, and the first match wins.
  if (sentence.empty()) {
    for (const ModelCap& m : cap.Models) {
      if (ModelMatches(m.Name, s.Model)) {
        sentence = m.Detail;
        break;
      }
    }
    if (sentence.empty()) return {"", false};
  }
  if (!IsZero(s.Rare->LimitHitAt)) {
    return {sentence + " · this session's last turn was a usage-limit error", true};
  }
  // Activity at the very moment of the reading still counts as none since: a reading at 11:00 caps
  // a session last active at 11:00:00 but not at 11:00:01.
  if (!IsZero(cap.ReadAt) && !(last > cap.ReadAt)) {
    return {
        sentence + " · no activity since the reading at " + FormatLayout(cap.ReadAt, "15:04") + "Z",
        true};
  }
  return {sentence, false};
}

bool ModelMatches(std::string_view family, std::string_view model) {
  if (model.empty()) return false;
  std::string wanted;
  for (const std::string& word : Fields(family)) {
    std::string w = ToLower(word);
    if (w != "claude") {
      wanted = std::move(w);
      break;
    }
  }
  // A family of just "Claude" leaves no word to compare, so it matches nothing rather than each
  // Claude model.
  if (wanted.empty()) return false;
  for (const std::string& part : Split(ToLower(model), "-")) {
    if (part == wanted) return true;
  }
  return false;
}

}  // namespace kesh::registry
