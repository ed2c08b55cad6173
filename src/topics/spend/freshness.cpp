/*
 * Judges from the walk's clock and the two folder errors whether the spend totals are stale, and
 * words the reason. An overdue walk is reported ahead of any unreadable folder. SpendStamps keeps
 * the last stamp under its mutex and logs when staleness begins, changes its reason or ends.
 */
#include "topics/spend/freshness.h"

#include <vector>

#include "base/log.h"

namespace kesh::topics::spend {
namespace {

bool Unread(const std::optional<Error>& err) { return err && !HasCode(*err, Code::kNotFound); }

}  // namespace

SpendFreshness SpendFreshnessOf(Time now, Time newest, Time started, Time ended,
                                const std::optional<Error>& claude_root_err,
                                const std::optional<Error>& codex_root_err, const ZoneFn& zone) {
  SpendFreshness r;
  if (!IsZero(newest)) r.statedAt = Truncate(newest, kMinute);
  // An end earlier than the start belongs to the walk before, so the present walk is still
  // running.
  bool in_flight = !IsZero(started) && ended < started;
  if (in_flight && now - started > engine::kEnrichWait) {
    r.stale = true;
    r.because = "Kesh started reading the transcripts at " + engine::ClockTime(started, zone) +
                " and has not finished; these totals stop at the read before it.";
    return r;
  }
  // The overdue test is a strict greater-than, so the answer first changes one nanosecond after
  // the wait.
  if (in_flight) r.next = started + engine::kEnrichWait + kNanosecond;
  std::vector<std::string> unread;
  if (Unread(claude_root_err)) unread.push_back("Claude");
  if (Unread(codex_root_err)) unread.push_back("Codex");
  if (!unread.empty()) {
    std::string names = unread[0];
    for (size_t i = 1; i < unread.size(); ++i) names += " or the " + unread[i];
    r.stale = true;
    r.because = "Kesh could not read the " + names +
                " transcripts folder, so these totals leave it out.";
  }
  return r;
}

void SpendStamps::Note(EnrichStamp st) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    EnrichStamp was = std::move(last_);
    last_ = std::move(st);
    if (last_.stale && (!was.stale || was.staleBecause != last_.staleBecause))
      line = "spend: stale · " + last_.String();
    else if (!last_.stale && was.stale)
      line = "spend: current again · " + last_.String();
  }
  // Logging waits until the lock is released, so a slow log does not hold up Last().
  if (!line.empty()) Log(line);
}

EnrichStamp SpendStamps::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace kesh::topics::spend
