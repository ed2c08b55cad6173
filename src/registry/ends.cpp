/*
 * Works out whether a session is over and which session owns a process. DecideProbing gathers the
 * process facts and the silence first, then applies the rules in a fixed order: recorded end,
 * process gone, process taken over, silence. The takeover rule reads Inputs::PIDOwner, a map of
 * the kind PIDOwners builds with NewerClaim as its tie-breaker. Requiet refreshes an earlier
 * decision without a process check, and PredecessorOf and LiveSuccessor follow sessions across a
 * shared process or an inheritance chain.
 */
#include "registry/ends.h"

#include <algorithm>

#include "wire/runtimes.h"

namespace kesh::registry {

namespace {

// The bound also ends the walk in LiveSuccessor should ended sessions inherit from each other in a
// circle.
constexpr int kMaxClearHops = 16;

// The session's own id wins over a recovered one. The recovered value is returned as it stands, so
// callers test for more than zero.
int64_t PIDFor(const Session& s, const std::map<std::string, int64_t>& recovered) {
  if (s.PID > 0) return s.PID;
  auto it = recovered.find(s.ID);
  return it == recovered.end() ? 0 : it->second;
}

// A last activity later than the watch time, say 13:00 against 12:00, gives zero and not minus one
// hour.
Duration QuietSince(Time watch, Time last) {
  Duration q = watch - last;
  return q < Duration::zero() ? Duration::zero() : q;
}

// The latest-started present session that passes keep; any one of equals.
template <class Keep>
const Session* LatestStarted(const State& st, Keep keep) {
  const Session* best = nullptr;
  for (const auto& [id, s] : st.Sessions) {
    if (s == nullptr || !keep(*s)) continue;
    if (best == nullptr || s->StartedAt > best->StartedAt) best = s.get();
  }
  return best;
}

}  // namespace

const Source* Inputs::SourceFor(const Session& s) const {
  // The word matched in its two pieces, with no string made: every
  // session's status asks, and the sources are a handful.
  constexpr std::string_view kHead = "transcripts:";
  for (const auto& [word, src] : Sources) {
    const std::string_view w = word;
    // The length test comes first and keeps both substr and the comparison exact: for
    // "claude_code" the word must have 12 + 11 = 23 characters, so "transcripts:claude_code2" with
    // 24 is out at once.
    if (w.size() == kHead.size() + s.Runtime.size() && w.starts_with(kHead) &&
        w.substr(kHead.size()) == s.Runtime) {
      return &src;
    }
  }
  return nullptr;
}

Time Inputs::WatchNow(const Session& s) const {
  const Source* src = SourceFor(s);
  // Since is used only when set and before Now, so the watch time can move back but not forward.
  // With a source unreadable since 9:00 and Now at 12:00, a session last active at 7:00 has been
  // silent for two hours, not five.
  if (src != nullptr && src->unreadable() && !IsZero(src->Since) && src->Since < Now) {
    return src->Since;
  }
  return Now;
}

bool Inputs::alive(int64_t pid, Time anchor) const {
  return Alive ? Alive(pid) : hooks::AliveAt(pid, anchor);
}

SharedText SourceOf(const Session& s) { return wire::TranscriptSourceText(s.Runtime); }

End Decide(const Session& s, const Inputs& in) { return DecideProbing(s, in, nullptr); }

End DecideProbing(const Session& s, const Inputs& in, const Probe& probe) {
  End e;
  e.LastActivity = s.LastActivity();
  e.Quiet = QuietSince(in.WatchNow(s), e.LastActivity);

  if (int64_t pid = PIDFor(s, in.RecoveredPID); pid > 0) {
    e.PID = pid;
    e.PIDKnown = true;
    // The later of the two times is taken, so a process that started well after the session did
    // still counts as long as events kept coming.
    Time anchor = s.LastEventAt > s.StartedAt ? s.LastEventAt : s.StartedAt;
    if (in.Alive) {
      e.PIDAlive = in.Alive(pid);
    } else if (probe) {
      e.PIDAlive = probe(pid, anchor);
    } else {
      e.PIDAlive = hooks::AliveAt(pid, anchor);
    }
  }

  // Tested after the process lookup, so that a recorded end still reports the process id and its
  // liveness, and before the other rules, so that it stands even while the process runs.
  if (RecordedEnd(s)) {
    e.Ended = true;
    e.At = s.EndedAt;
    e.Reason = s.EndReason.empty() ? "unknown" : s.EndReason;
    e.Rule = kRuleRuntimeReported;
    return e;
  }
  std::string_view rule;
  // The silence rule is reached only without a known process: a live one keeps a session open
  // however long it is quiet.
  if (e.PIDKnown && !e.PIDAlive) {
    rule = kRulePidGone;
  } else if (e.PIDKnown) {
    // A claim with no entry in PIDOwner supersedes nobody, so an empty map leaves each session
    // with a live process open.
    auto owner = in.PIDOwner.find(PidClaim{s.Runtime, e.PID});
    if (owner != in.PIDOwner.end() && owner->second != s.ID) rule = kRuleSuperseded;
  } else if (in.EndAfterS > 0 && e.Quiet >= in.endAfter()) {
    rule = kRuleInactive;
  }
  if (!rule.empty()) {
    e.Ended = true;
    e.At = e.LastActivity;
    e.Reason = "unknown";
    e.Rule = rule;
  }
  return e;
}

Probe PassProbe() { return hooks::AliveAtOnce(); }

std::pair<End, bool> Requiet(const Session& s, const Inputs& in, const End& e) {
  // These decisions rest on more than silence and need a full Decide.
  if (e.Ended || e.PIDKnown) return {e, false};
  Duration q = QuietSince(in.WatchNow(s), s.LastActivity());
  // The limit itself counts as crossed, as in DecideProbing: with 14400 seconds, a silence of
  // 14399 is refreshed and one of 14400 is handed back for a new decision.
  if (in.EndAfterS <= 0 || q < in.endAfter()) {
    End out = e;
    out.Quiet = q;
    return {out, true};
  }
  return {e, false};
}

bool SameDecideInputsButPIDs(const Inputs& a, const Inputs& b) {
  // Two std::function values cannot be compared, so only whether Alive is set counts. Now, Capped,
  // PendingWork and both process maps are not looked at, and true says nothing about them.
  return a.WorkingGapS == b.WorkingGapS && a.StallAfterS == b.StallAfterS &&
         a.EndAfterS == b.EndAfterS && static_cast<bool>(a.Alive) == static_cast<bool>(b.Alive) &&
         a.Sources == b.Sources;
}

std::vector<std::string> RecoveredMoved(const std::map<std::string, int64_t>& old_map,
                                        const std::map<std::string, int64_t>& new_map) {
  std::vector<std::string> out;
  for (const auto& [id, pid] : new_map) {
    auto it = old_map.find(id);
    if (it == old_map.end() || it->second != pid) out.push_back(id);
  }
  // The first loop took new and changed ids; this one adds those that went. No id can come from
  // both, so the result has no duplicates, but it needs the sort below.
  for (const auto& [id, pid] : old_map) {
    if (!new_map.contains(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<PidClaim> ClaimOf(const Session& s, const std::map<std::string, int64_t>& recovered) {
  int64_t pid = PIDFor(s, recovered);
  if (pid <= 0) return std::nullopt;
  return PidClaim{s.Runtime, pid};
}

bool RecordedEnd(const Session& s) {
  // The grace is inclusive: activity exactly 300 seconds after the end leaves it standing,
  // anything later undoes it.
  return !IsZero(s.EndedAt) && s.LastActivity() <= s.EndedAt + kRecordedEndGrace;
}

bool NewerClaim(const Session& a, const Session& b) {
  Time la = a.LastActivity(), lb = b.LastActivity();
  if (la != lb) return la > lb;
  // The id settles full ties, so two sessions with different ids always have one clear winner.
  // PIDOwners needs that to be independent of list order.
  if (a.StartedAt == b.StartedAt) return a.ID < b.ID;
  return a.StartedAt > b.StartedAt;
}

std::map<PidClaim, std::string> PIDOwners(const std::vector<const Session*>& sessions,
                                          const std::map<std::string, int64_t>& recovered) {
  std::map<PidClaim, const Session*> holders;
  for (const Session* s : sessions) {
    // A session whose recorded end stands gives up its claim here, which lets an older open
    // session own the process again.
    if (s == nullptr || RecordedEnd(*s)) continue;
    std::optional<PidClaim> claim = ClaimOf(*s, recovered);
    if (!claim) continue;
    auto [it, added] = holders.try_emplace(std::move(*claim), s);
    if (!added && NewerClaim(*s, *it->second)) it->second = s;
  }
  std::map<PidClaim, std::string> out;
  for (const auto& [claim, s] : holders) out.emplace(claim, s->ID);
  return out;
}

std::map<PidClaim, std::string> PIDOwnersOf(
    const SessionTable& sessions,
    const std::map<std::string, int64_t>& recovered) {
  std::vector<const Session*> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    if (s != nullptr) list.push_back(s.get());
  }
  return PIDOwners(list, recovered);
}

const Session* PredecessorOf(const SessionTable& sessions,
                             const Session* s, int64_t pid) {
  if (s == nullptr || pid <= 0) return nullptr;
  const Session* best = nullptr;
  for (const auto& [id, other] : sessions) {
    // Only the other session's own PID is compared; a recovered id does not make it a predecessor.
    if (other == nullptr || other->ID == s->ID || other->Runtime != s->Runtime ||
        other->PID != pid) {
      continue;
    }
    if (best == nullptr || NewerClaim(*other, *best)) best = other.get();
  }
  return best;
}

const Session* LiveSuccessor(const State* st, const std::string& id) {
  if (st == nullptr || id.empty()) return nullptr;
  std::string current = id;
  for (int hop = 0; hop < kMaxClearHops; ++hop) {
    // Where several sessions inherit from the same one, the walk follows the latest-started alone
    // and does not come back for the others.
    const Session* next =
        LatestStarted(*st, [&](const Session& s) { return s.Rare->InheritedFrom == current; });
    if (next == nullptr) break;
    // Open here means no EndedAt at all; neither the grace period nor the process is considered.
    if (IsZero(next->EndedAt)) return next;
    current = next->ID;
  }
  // The fallback starts again from the id asked for, not from where the chain stopped, and needs
  // that session to be stored with a PID of its own.
  const Session* self = st->FindSession(id);
  if (self == nullptr || self->PID <= 0) return nullptr;
  return LatestStarted(*st, [&](const Session& s) {
    return s.ID != id && s.Runtime == self->Runtime && s.PID == self->PID && IsZero(s.EndedAt) &&
           s.StartedAt > self->StartedAt;
  });
}

}  // namespace kesh::registry
