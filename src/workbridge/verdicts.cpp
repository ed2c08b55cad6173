/*
 * Words the proof that a session or a slot's helper has ended, and picks the rule that goes with
 * it. For a slot, the thread id that helperThreadOf finds is what helperVerdictOf expects as its
 * thread argument; an empty id, or a thread with no later end, leaves the decision to the session
 * verdict callback. verdictOf judges the session itself, putting the registry's end decision
 * before the usage limit.
 */
#include "workbridge/verdicts.h"

#include <fmt/format.h>

#include "outputs/codex_keys.h"
#include "work/core/verdicts.h"

namespace kesh::workbridge {

namespace {

// A rule with no branch of its own still gets the general sentence at the bottom, so the proof is
// never empty.
std::string EndProof(const registry::End& e, Duration after) {
  const std::string clock = work::ClockWords(e.At);
  if (e.Rule == registry::kRuleInactive)
    return fmt::format("no process was ever known for it, and it was silent for {} after {}", work::SpanWords(after),
                       clock);
  if (e.Rule == registry::kRulePidGone) return "its process exited at " + clock;
  if (e.Rule == registry::kRuleSuperseded)
    return "its process now runs a newer session (this one was last seen at " + clock + ")";
  if (e.Rule == registry::kRuleRuntimeReported) {
    std::string proof = "its runtime reported the session ended at " + clock;
    // An empty or "unknown" reason tells the owner nothing, so only a specific one is added, as in
    // "ended at 09:05 (killed)".
    if (!e.Reason.empty() && e.Reason != "unknown") proof += " (" + e.Reason + ")";
    return proof;
  }
  return "the registry ended it at " + clock;
}

}  // namespace

work::Verdict verdictOf(const registry::Session& s, const registry::End& e, Duration after, Time now) {
  if (e.Ended) return work::Verdict{.State = "ended", .Proof = EndProof(e, after), .Rule = e.Rule, .At = e.At};
  const Time limit_hit = s.Rare->LimitHitAt;
  // Talk at the instant of the hit does not count as later. The wait is inclusive: a hit at 09:05
  // ends the turn at 09:15:00, not at 09:14:59.
  if (!IsZero(limit_hit) && !(s.LastConvAt > limit_hit) && now - limit_hit >= kLimitTurnAfter) {
    return work::Verdict{.State = "ended",
                         .Proof = std::string(work::kUsageLimitProof) + work::ClockWords(limit_hit) +
                                  " and nothing since",
                         .Rule = "limit_turn",
                         .At = limit_hit};
  }
  return work::Verdict{.State = "alive"};
}

std::string helperThreadOf(const work::SlotRef& slot,
                           const std::function<std::optional<codexPathThread>(std::string_view key)>& path_thread) {
  const std::string path = outputs::CodexHelperPath(slot.Helper);
  if (!path.empty()) {
    std::optional<codexPathThread> t = path_thread ? path_thread(outputs::CodexPathKey(slot.Session, path))
                                                   : std::nullopt;
    // A thread older than the reservation must not decide this slot; the empty id sends it to the
    // session's verdict.
    if (t && t->started >= slot.ReservedAt) return t->thread;
    return "";
  }
  std::string_view name = slot.Helper;
  if (name.starts_with(outputs::kCodexChildPrefix)) name.remove_prefix(outputs::kCodexChildPrefix.size());
  return std::string(name);
}

work::Verdict helperVerdictOf(const registry::Session* s, const work::SlotRef& slot, std::string_view thread,
                              const std::function<work::Verdict()>& session_verdict) {
  if (s != nullptr && !thread.empty()) {
    if (auto it = s->Threads.find(std::string(thread)); it != s->Threads.end()) {
      const Time ended = it->second.EndedAt;
      // An end exactly at the reservation does not count.
      if (!IsZero(ended) && ended > slot.ReservedAt) {
        return work::Verdict{.State = "ended",
                             .Proof = "its helper " + slot.Helper + " ended at " + work::ClockWords(ended),
                             .Rule = "helper_ended",
                             .At = ended};
      }
    }
  }
  work::Verdict v = session_verdict();
  // Only the rule changes; the session's proof and time stay.
  if (v.State == "ended") v.Rule = "session_ended";
  return v;
}

}  // namespace kesh::workbridge
