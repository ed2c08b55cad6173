/*
 * Builds the wire rows for sessions and agents from registry records, with BuildInputs supplying
 * the lookups and settings that the records do not hold. A session row is made in two steps:
 * FillSessionFacts writes what comes from the record, then RestateSession writes process, end,
 * status, visibility and blind periods, which can be redone on the same row. Visibility is worked
 * out after status because it depends on the state. An agent row takes its status and pending work
 * from its live session, if it has one, and condenses its sessions into a model history.
 */
#include "registry/rows.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/status.h"
#include "base/maps.h"

namespace kesh::registry {

std::vector<wire::BlindRef> BuildInputs::blind(Time at, std::string_view source) const {
  if (!Blind) return {};
  return Blind(at, source);
}

// A session counts as ours under either its native id or its registry id, and a key stored with a
// false value does not count.
bool BuildInputs::ours(const Session& s) const {
  if (Ours == nullptr) return false;
  auto held = [&](const std::string& key) {
    auto it = Ours->find(key);
    return it != Ours->end() && it->second;
  };
  return held(s.NativeID) || held(s.ID);
}

namespace {

const wire::Tokens kNoTokens{};

}  // namespace

// Gives a session's threads, cut to ThreadWindow when that is positive and smaller than their
// number. The total and the running count are taken before the cut, so they still cover hidden
// threads. With a window of 2 and five threads, one of them running, the rows are the running one
// and the most recently started finished one, with total 5, running 1 and hidden 3.
ThreadRows BuildThreads(const Session& s, const BuildInputs& in) {
  ThreadRows out;
  const auto* tokens = Lookup(in.ThreadTokens, s.ID);
  out.rows.reserve(s.Threads.size());
  for (const auto& [id, t] : s.Threads) {  // the map keeps thread-id order
    wire::Thread row;
    row.id = t.ID;
    row.brief = t.Brief;
    const bool done = !IsZero(t.EndedAt);
    row.state = done ? "done" : "running";
    row.started_at = t.StartedAt;
    row.ended_at = t.EndedAt;
    if (tokens != nullptr) {
      if (const wire::Tokens* tk = FindIn(*tokens, id)) row.tokens = *tk;
    }
    if (!done) ++out.running;
    out.rows.push_back(std::move(row));
  }
  out.total = static_cast<int64_t>(out.rows.size());
  // Without a cut the rows keep thread-id order; the sort below applies only when some must go.
  if (in.ThreadWindow <= 0 || in.ThreadWindow >= out.total) return out;
  // Running threads come first so that finished ones are cut before them, then the latest start.
  // Being stable, the sort leaves equal starts in thread-id order, so the same threads survive
  // each time.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const wire::Thread& a, const wire::Thread& b) {
    const bool ar = a.state == "running", br = b.state == "running";
    if (ar != br) return ar;
    return a.started_at > b.started_at;
  });
  out.rows.resize(static_cast<size_t>(in.ThreadWindow));
  out.hidden = out.total - in.ThreadWindow;
  return out;
}

wire::Visibility SessionVisibility(const Session& s, const wire::Status& status,
                                   const BuildInputs& in) {
  return SessionVisibility(s, std::string_view(status.state), in);
}

namespace {

wire::Visibility HiddenBecause(std::string_view why) {
  wire::Visibility v;
  v.hidden_because = std::string(why);
  return v;
}

// The reason a session is hidden whatever its state and pending work says,
// or empty.
std::string_view HiddenBeforeState(const Session& s, std::string_view state,
                                   const BuildInputs& in) {
  // Ours outranks everything else: even a working session with a model and tokens is hidden.
  if (in.ours(s)) return kHiddenOurs;
  // The tokens are looked up last: a search of every session's tally, and
  // most sessions are already shown by their model.
  auto no_tokens = [&] {
    const wire::Tokens* tokens = Lookup(in.Tokens, s.ID);
    return tokens == nullptr || *tokens == kNoTokens;
  };
  // A session is hidden here only if it shows no sign of use at all: a model, a thread, something
  // in flight, a working or waiting state or a nonzero tally each rules it out.
  if (s.Model.empty() && s.Threads.empty() && s.InFlight.empty() &&
      state != wire::kStateWorking && state != wire::kStateWaiting && no_tokens()) {
    // Asked last: a stat of the transcript file.
    if (in.ReadWindow > Duration{0} && in.WrittenAt && !s.TranscriptPath.empty()) {
      const std::optional<Time> written = in.WrittenAt(s.TranscriptPath);
      // With a window of two hours at 12:00, a transcript last written at 09:59 is outside it, and
      // one written at exactly 10:00 is not. When no write time is known, the plainer reason below
      // is given.
      if (written && *written < in.Inputs.Now - in.ReadWindow) return kHiddenOutsideWindow;
    }
    return kHiddenNothing;
  }
  return {};
}

}  // namespace

wire::Visibility SessionVisibility(const Session& s, std::string_view state,
                                   const BuildInputs& in) {
  // A reason found here settles the matter; pending work is consulted only for sessions that pass.
  if (std::string_view why = HiddenBeforeState(s, state, in); !why.empty()) {
    return HiddenBecause(why);
  }
  return wire::Visible(state, FindIn(in.Inputs.PendingWork, s.ID), "");
}

// Follows the same steps as SessionVisibility for the ended state, but returns a reference to one
// of five answers built once, so no row is built per call and the reference stays valid after it.
const wire::Visibility& EndedSessionVisibility(const Session& s, const BuildInputs& in) {
  static const wire::Visibility ours = HiddenBecause(kHiddenOurs);
  static const wire::Visibility nothing = HiddenBecause(kHiddenNothing);
  static const wire::Visibility outside = HiddenBecause(kHiddenOutsideWindow);
  // An ended session's own rule reads of its pending work only whether it
  // holds an item.
  static const wire::PendingWork one{.items = 1};
  static const wire::Visibility pending = wire::Visible(wire::kStateEnded, &one, "");
  static const wire::Visibility done = wire::Visible(wire::kStateEnded, nullptr, "");
  if (std::string_view why = HiddenBeforeState(s, wire::kStateEnded, in); !why.empty()) {
    if (why == kHiddenOurs) return ours;
    // Whatever is neither ours nor outside the window is reported as nothing, so a new reason in
    // HiddenBeforeState needs its own answer here too.
    return why == kHiddenOutsideWindow ? outside : nothing;
  }
  const wire::PendingWork* p = FindIn(in.Inputs.PendingWork, s.ID);
  return p != nullptr && p->items >= 1 ? pending : done;
}

wire::Session BuildSession(const Session& s, const End& e, const BuildInputs& in) {
  wire::Session w;
  BuildSessionInto(w, s, e, in);
  return w;
}

void BuildSessionInto(wire::Session& w, const Session& s, const End& e, const BuildInputs& in) {
  // The facts must come first: RestateSession reads w.source, which is set here, to look up the
  // blind periods.
  FillSessionFacts(w, s, in);
  RestateSession(w, s, e, in);
}

// Expects an empty row. Activity, agent, model, tokens, goal and others are written only when
// there is a value, so a reused row would keep those of the session it held before.
void FillSessionFacts(wire::Session& w, const Session& s, const BuildInputs& in) {
  if (const wire::Activity* a = Lookup(in.Activity, s.ID)) w.activity = *a;
  w.id = s.ID;
  if (!s.AgentID.empty()) w.agent = s.AgentID;
  w.key = {in.MachineID, s.Runtime, s.NativeID};
  w.provenance = s.Provenance;
  if (!s.Model.empty()) w.model = s.Model;
  w.cwd = s.Cwd;
  w.brief = s.Brief;
  w.brief_source = s.BriefSource;
  // A goal of nothing but white space counts as none; any other is copied untrimmed.
  if (s.Goal && !TrimSpace(s.Goal->Text).empty()) {
    wire::SessionRare& rare = w.rare.Edit();
    rare.goal = s.Goal->Text;
    rare.goal_at = s.Goal->At;
    rare.goal_source = s.Goal->Source;
    rare.goal_runtime = s.Goal->Runtime;
    rare.goal_model = s.Goal->Model;
  }
  // The box is made only for a session that has its parts.
  if (!s.Rare->InheritedFrom.empty()) w.rare.Edit().inherited_from = s.Rare->InheritedFrom;
  w.started_at = s.StartedAt;
  if (const wire::Tokens* t = Lookup(in.Tokens, s.ID)) w.tokens = *t;
  ThreadRows threads = BuildThreads(s, in);
  w.rare.Set(&wire::SessionRare::threads, std::move(threads.rows));
  // The counts and the rule are given only when threads were left out; otherwise the rows
  // themselves tell the whole story.
  if (threads.hidden > 0) {
    wire::SessionRare& rare = w.rare.Edit();
    rare.threads_total = threads.total;
    rare.threads_hidden = threads.hidden;
    rare.threads_running = threads.running;
    rare.threads_rule = std::string(kThreadsRule);
  }
  w.bound_by = s.BoundBy;
  w.discovery = s.Discovery;
  w.source = wire::TranscriptSourceText(s.Runtime);
  if (const auto* repos = Lookup(in.Repositories, s.ID)) w.repositories = *repos;
}

// Passes on just the inputs that FillSessionFacts and BuildThreads read. An input newly read by
// either must be added here, or rows filled from this reduced set will silently lack it.
BuildInputs FactInputs(const BuildInputs& in) {
  BuildInputs out;
  out.Tokens = in.Tokens;
  out.ThreadTokens = in.ThreadTokens;
  out.MachineID = in.MachineID;
  out.Activity = in.Activity;
  out.ThreadWindow = in.ThreadWindow;
  out.Repositories = in.Repositories;
  return out;
}

// Each field is assigned whether or not there is a value, so restating a row clears a process id
// or an end that no longer holds. The row must already have its facts.
void RestateSession(wire::Session& w, const Session& s, const End& e, const BuildInputs& in) {
  w.pid = e.PIDKnown ? std::optional<int64_t>(e.PID) : std::nullopt;
  w.ended_at = e.Ended ? e.At : Time{};
  w.end_reason = e.Ended ? std::optional<std::string>(e.Reason) : std::nullopt;
  w.status = SessionStatus(s, in.Inputs, e);
  w.visibility = SessionVisibility(s, w.status, in);
  // Restated rows may have had blind periods: a box already made is kept
  // up to date, none is made for a row without any.
  w.rare.Set(&wire::SessionRare::blind, in.blind(e.LastActivity, w.source));
}

// Joins neighbouring sessions with the same runtime and model into one segment, trusting the
// caller's order, which should run from oldest to newest. Null sessions and those without a model
// are skipped, so they do not split a segment. Models m1, m1, m2 on one runtime give two segments,
// the first holding two session ids and ended by "model_switch".
std::vector<wire::Segment> ModelHistory(const std::vector<const Session*>& sessions,
                                        const EndOf& end_of, bool has_live) {
  std::vector<wire::Segment> segs;
  for (const Session* s : sessions) {
    if (s == nullptr || s->Model.empty()) continue;
    const End* e = end_of ? end_of(s->ID) : nullptr;
    const Time end = (e != nullptr && e->Ended) ? e->At : Time{};
    if (!segs.empty() && segs.back().runtime == s->Runtime && segs.back().model == s->Model) {
      wire::Segment& last = segs.back();
      last.session_ids.push_back(s->ID);
      // Sessions can overlap, so the segment keeps the latest end and not that of the last session
      // added.
      if (end > last.to) last.to = end;
      continue;
    }
    wire::Segment seg;
    seg.runtime = s->Runtime;
    seg.model = s->Model;
    seg.from = s->StartedAt;
    seg.to = end;
    seg.session_ids.push_back(s->ID);
    segs.push_back(std::move(seg));
  }
  // Each segment but the last is stretched or cut to the start of the next, leaving no gaps: one
  // that ended at 10:00 before a start at 11:00 runs to 11:00. Neighbours on the same runtime must
  // differ in model, hence the two reasons. Writing i + 1 on the left keeps the test right for an
  // empty list.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    segs[i].to = segs[i + 1].from;
    segs[i].ended_by = segs[i + 1].runtime == segs[i].runtime ? "model_switch" : "handoff";
  }
  if (!segs.empty()) {
    // A live session leaves the last segment open, whatever end was recorded for it.
    if (has_live) {
      segs.back().to = Time{};
      segs.back().ended_by.reset();
    } else {
      segs.back().ended_by = "end";
    }
  }
  return segs;
}

wire::Visibility AgentVisibility(const Agent& a, const Session* live, const wire::Status& status,
                                 const wire::PendingWork* pending, const registry::Inputs& in) {
  const std::string reason = AgentNeedsYou(a, live, in);
  wire::Visibility v = wire::VisibleAgent(status.state, pending, reason);
  // The wake time is given only alongside a reason that the agent needs someone.
  if (!reason.empty()) v.wake_at = a.WrapperNextWakeAt;
  return v;
}

wire::Agent BuildAgent(const Agent& a, const std::vector<const Session*>& sessions,
                       const Session* live, const wire::Status* live_status, const EndOf& end_of,
                       const BuildInputs& in) {
  wire::Agent w;
  // A status worked out earlier for the live session is reused; it is ignored when there is no
  // live session to go with it.
  w.status = (live != nullptr && live_status != nullptr) ? *live_status
                                                         : AgentStatus(a, live, in.Inputs);
  const wire::PendingWork* pending =
      live == nullptr ? nullptr : FindIn(in.Inputs.PendingWork, live->ID);

  w.id = a.ID;
  w.name = a.Name;
  w.purpose = a.Purpose;
  w.kind = a.Kind;
  if (!a.OwnerDisplay.empty() || !a.OwnerID.empty()) {
    w.owner = wire::Owner{a.OwnerType.empty() ? "person" : a.OwnerType, a.OwnerID,
                          a.OwnerDisplay};
  }
  if (!a.CharterRef.empty()) {
    w.charter = wire::Charter{a.CharterRef, a.CharterVersion,
                              a.CharterState.empty() ? "unavailable" : a.CharterState};
  }
  w.first_seen_at = a.FirstSeenAt;
  w.last_seen_at = a.LastSeenAt;
  w.session_count = a.SessionCount;
  if (live != nullptr) w.current_session = live->ID;
  w.model_history = ModelHistory(sessions, end_of, live != nullptr);
  // Any one of these four makes a wrapper; a restart count alone does not.
  if (!a.WrapperProvenance.empty() || !a.WrapperSchedule.empty() ||
      !IsZero(a.WrapperNextWakeAt) || !IsZero(a.LastRunEndedAt)) {
    wire::Wrapper wr;
    wr.provenance = a.WrapperProvenance.empty() ? "unknown" : a.WrapperProvenance;
    wr.schedule = a.WrapperSchedule;
    wr.next_wake_at = a.WrapperNextWakeAt;
    wr.restart_count = a.WrapperRestarts;
    if (!IsZero(a.LastRunEndedAt)) {
      wr.last_run_ended = wire::RunEnd{
          a.LastRunEndedAt, a.LastRunEndReason.empty() ? "unknown" : a.LastRunEndReason};
    }
    w.wrapper = std::move(wr);
  }
  w.bound_by = a.BoundBy;
  w.declared = a.Declared;
  w.declared_in = a.DeclaredIn;
  w.built_in = BuiltInOf(&a);
  // Comes after w.status is set, as it reads the state from it.
  w.visibility = AgentVisibility(a, live, w.status, pending, in.Inputs);
  return w;
}

std::vector<wire::ReasonCount> ReasonCounts(const std::map<std::string, int64_t>& counts) {
  std::vector<wire::ReasonCount> out;
  out.reserve(counts.size());
  for (const auto& [reason, n] : counts) out.push_back({reason, n});
  // The map gives byte order, so a stable sort on the count keeps it for ties.
  std::stable_sort(out.begin(), out.end(), [](const wire::ReasonCount& a,
                                              const wire::ReasonCount& b) {
    return a.count > b.count;
  });
  return out;
}

}  // namespace kesh::registry
