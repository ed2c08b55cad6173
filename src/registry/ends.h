#pragma once
// End decisions: whether a session is over, decided on every look from the
// end its runtime reported, its process, which session now owns that
// process, and how long it has been silent; and the questions of process
// ownership (which claimant owns a process, which session ran in a process
// before a /clear, which live session took over from an ended one).
//
// Everything here is a pure function of its arguments besides the liveness
// check of a process id (hooks/liveness.h, or Inputs::Alive when set). Safe
// to call from any thread on records and inputs nobody changes meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "hooks/liveness.h"
#include "registry/model.h"
#include "wire/records.h"

namespace kesh::registry {

// The rules that end a session.
inline constexpr std::string_view kRuleRuntimeReported = "runtime_reported";
inline constexpr std::string_view kRulePidGone = "pid_gone";
inline constexpr std::string_view kRuleSuperseded = "superseded";
inline constexpr std::string_view kRuleInactive = "inactive";

// Activity more than this after a recorded end means the session went on.
inline constexpr Duration kRecordedEndGrace = 300 * kSecond;

// One evidence source (a runtime's transcripts) and its health.
struct Source {
  std::string ID;     // the source word, the same as its key
  std::string State;  // "ok" or "unreadable"
  Time Since;         // when it entered that state
  std::string Detail;
  bool unreadable() const { return State == "unreadable"; }
  friend bool operator==(const Source&, const Source&) = default;
};

struct ModelCap {
  std::string Name;  // the model family as the runtimes topic names it
  std::string Detail;
  friend bool operator==(const ModelCap&, const ModelCap&) = default;
};

// A runtime at a usage cap (CappedFromRuntimes, status.h).
struct RuntimeCap {
  std::string Detail;  // a cap of the whole runtime; empty when only models
  std::vector<ModelCap> Models;
  Time ReadAt;
  friend bool operator==(const RuntimeCap&, const RuntimeCap&) = default;
};

// The key of one runtime process; the same id under two runtimes is two.
struct PidClaim {
  std::string Runtime;
  int64_t PID = 0;
  friend auto operator<=>(const PidClaim&, const PidClaim&) = default;
};

// What every end and status decision is made from.
struct Inputs {
  Time Now;
  std::map<std::string, Source> Sources;     // by source word
  std::map<std::string, RuntimeCap> Capped;  // by runtime id ("claude_code", "codex")
  int64_t WorkingGapS = 0;
  int64_t StallAfterS = 0;
  int64_t EndAfterS = 0;                        // zero or less never ends a session for silence
  std::map<std::string, int64_t> RecoveredPID;  // by session id
  std::map<std::string, wire::PendingWork> PendingWork;  // by session id
  std::map<PidClaim, std::string> PIDOwner;              // owning session per process
  // When set, alone decides whether a process is alive, by its id only.
  std::function<bool(int64_t)> Alive;

  Duration workingGap() const { return WorkingGapS * kSecond; }
  Duration stallAfter() const { return StallAfterS * kSecond; }
  Duration endAfter() const { return EndAfterS * kSecond; }
  // The Sources entry of the session's transcript source, or nullptr.
  const Source* SourceFor(const Session& s) const;
  // Now, or the Since of the session's unreadable source when that lies
  // before Now: silence while the source cannot be read does not count.
  Time WatchNow(const Session& s) const;
  // Alive(pid) when set, else hooks::AliveAt(pid, anchor).
  bool alive(int64_t pid, Time anchor) const;
};

// The end decision of one session.
struct End {
  bool Ended = false;
  Time At;             // the recorded end, or the last activity for a decided end
  std::string Reason;  // recorded reason, "unknown" otherwise; empty while open
  std::string Rule;    // empty while open
  int64_t PID = 0;     // own PID, else the recovered one
  bool PIDKnown = false;
  bool PIDAlive = false;  // meaningful only with PIDKnown
  Duration Quiet{0};      // silence by the watch clock, never negative
  Time LastActivity;
  friend bool operator==(const End&, const End&) = default;
};

// (pid, anchor) -> alive and started no later than 5 minutes after anchor.
using Probe = hooks::AliveAtFunc;

// "transcripts:" + the session's runtime.
SharedText SourceOf(const Session& s);

End Decide(const Session& s, const Inputs& in);
// With a probe (may be empty) used when Inputs::Alive is not set.
End DecideProbing(const Session& s, const Inputs& in, const Probe& probe);

// A fresh probe with its own memo: one per pass, on one thread.
Probe PassProbe();

// An earlier open decision that rests on silence alone, with its silence
// measured again, and true; false (and the decision unchanged) when it is
// ended, has a known process, or has now crossed the end-after limit.
std::pair<End, bool> Requiet(const Session& s, const Inputs& in, const End& e);

// The thresholds, the presence of Alive and the sources agree.
bool SameDecideInputsButPIDs(const Inputs& a, const Inputs& b);

// Session ids whose recovered process id appeared, changed or went, sorted.
std::vector<std::string> RecoveredMoved(const std::map<std::string, int64_t>& old_map,
                                        const std::map<std::string, int64_t>& new_map);

// The session's process claim (own PID, else recovered), if it has one.
std::optional<PidClaim> ClaimOf(const Session& s, const std::map<std::string, int64_t>& recovered);

// EndedAt is set and the last activity is not more than 5 minutes after it.
bool RecordedEnd(const Session& s);

// Whether a is the newer claimant of a process than b: the later last
// activity; with equal ones the later start; with equal starts the smaller id.
bool NewerClaim(const Session& a, const Session& b);

// The owning session of each claim among sessions whose recorded end does
// not stand. Does not depend on the order of the list.
std::map<PidClaim, std::string> PIDOwners(const std::vector<const Session*>& sessions,
                                          const std::map<std::string, int64_t>& recovered);
std::map<PidClaim, std::string> PIDOwnersOf(
    const SessionTable& sessions,
    const std::map<std::string, int64_t>& recovered);

// The newest other session (by NewerClaim) of the same runtime whose own PID
// is pid, ended ones included; nullptr when none or pid <= 0.
const Session* PredecessorOf(const SessionTable& sessions,
                             const Session* s, int64_t pid);

// The live session that took over from the session id: along the /clear
// chain (at most 16 hops), else the latest-started open session of the same
// runtime and PID that started after it. nullptr when none.
const Session* LiveSuccessor(const State* st, const std::string& id);

}  // namespace kesh::registry
