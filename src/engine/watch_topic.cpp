// The engine's side of the blind-period log: the start of watching, the
// watch topic with its clock, the blind references of rows, and the small
// accessors of the spool, the installations and the activity shelf.
#include <map>

#include "engine/engine.h"
#include "engine/scan.h"
#include "engine/stores.h"
#include "engine/transcripts.h"
#include "hooks/spool.h"
#include "integrate/hook_entries.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"

namespace kesh::engine {

// Finds the earliest moment still ahead at which a finished period passes out of the retention
// window, or the zero Time when none will. With a retention of 100, periods ended at 50 and 80 and
// now at 160, the candidates are 151, already past, and 181, which is returned.
Time WatchNextFlip(const std::vector<watch::Period>& periods, Duration retention, Time now) {
  Time next{};
  for (const watch::Period& p : periods) {
    // A period with a zero end is still open, so it has no end to count the retention from.
    if (p.to == Time{} || p.unbounded) continue;
    // The extra unit puts the moment just beyond the end plus the retention, not on the boundary
    // itself.
    const Time at = p.to + retention + Duration(1);
    if (at > now && (next == Time{} || at < next)) next = at;
  }
  return next;
}

// The log is started before the flag is raised, so code that sees watching_ true finds the log
// already started. Without a log the flag is raised all the same.
void Engine::StartWatching(Time now) {
  std::lock_guard lock(mu_);
  if (blind_) blind_->Start(now);
  watching_.store(true);
}

// Takes no lock itself although it reads scan_, which HooksStatus reads under mu_, so the caller
// must already hold mu_. Null sessions leave the per-source counts unset, and a null next_flip
// skips that result.
std::shared_ptr<const wire::Watch> Engine::WatchLocked(Time now, const wire::Sessions* sessions,
                                                       Time* next_flip) {
  std::map<std::string, std::pair<int64_t, int64_t>> counts;  // source → sessions, live
  if (sessions != nullptr) {
    for (const wire::Session& s : sessions->sessions) {
      // The first session of a source creates its pair with both counts at zero.
      auto& [all, live] = counts[s.source];
      ++all;
      if (s.ended_at == Time{}) ++live;
    }
  }
  auto w = std::make_shared<wire::Watch>();
  w->sources.push_back(wire::Source{
      .id = "link",
      .kind = "link",
      .label = "the app's link to Kesh",
      .path = cfg_.Socket,
      .state = "ok",
      .since = started_at_,
      .detail = "if you are reading this, the link is up: this payload came down it. Only the app "
                "can report the link as lost."});
  struct Tree {
    std::string_view id, label, runtime;
    const std::string& path;
  };
  for (const Tree& t : {Tree{kSourceClaude, "Claude transcripts", "claude_code", cfg_.ClaudeProjects},
                        Tree{kSourceCodex, "Codex rollouts", "codex", cfg_.CodexSessions}}) {
    wire::Source src{.id = std::string(t.id),
                     .kind = "transcript_tree",
                     .label = std::string(t.label),
                     .runtime = std::string(t.runtime),
                     .path = t.path};
    // What the scan noted about a tree wins. A tree with no entry, or with an empty state, falls
    // through to "ok" below.
    if (auto it = scan_->sources.find(src.id); it != scan_->sources.end()) {
      src.state = it->second.State;
      src.since = it->second.Since;
      src.detail = it->second.Detail;
    }
    if (src.state.empty()) src.state = "ok";
    // Only an empty detail is filled in, so an explanation left by the scan is kept.
    if (src.state == "ok" && src.detail.empty()) {
      src.detail = "readable; sessions from this source carry their own states";
    }
    if (auto it = counts.find(src.id); it != counts.end()) {
      src.sessions = it->second.first;
      src.live = it->second.second;
    }
    w->sources.push_back(std::move(src));
  }
  std::vector<watch::Period> periods;
  Duration retention = cfg_.Retention;
  if (blind_) {
    periods = blind_->Periods(now);
    w->blind_s = blind_->BlindSeconds(now);
    w->watching_since = blind_->WatchingSince();
    retention = blind_->Retention();
  }
  // Counted before the list is cut to kWatchBlindMax, so a reader can tell that periods were left
  // out: were the cap 3, five periods would give a total of 5 and three entries.
  w->blind_total = static_cast<int64_t>(periods.size());
  for (size_t i = 0; i < periods.size() && i < static_cast<size_t>(kWatchBlindMax); ++i) {
    w->blind_periods.push_back(watch::Log::Wire(now, periods[i]));
  }
  w->observed_at = now;
  w->retention_s = cfg_.Retention / kSecond;
  w->detectable = {
      "the daemon not running: measured from the heartbeat it writes every scan tick",
      "the machine asleep: the wall clock advancing while the machine's own uptime clock did not",
      "the daemon running but not scanning: an interval with no tick in it",
      "a transcript tree that could not be read, scoped to that tree alone",
  };
  w->undetectable = {
      "anything before Kesh first ran on this machine, which is recorded as one unbounded period "
      "rather than measured",
      "exactly when inside a gap a machine sleep began or ended — only the interval containing it "
      "is known",
      "a runtime that wrote nothing while Kesh was watching: silence and absence look identical "
      "from outside",
      "a transcript file that was readable but incomplete at the moment it was read",
  };
  // Looks at the full set of periods, including those beyond the cap, since their passing changes
  // the total too.
  if (next_flip != nullptr) *next_flip = WatchNextFlip(periods, retention, now);
  return w;
}

// The returned function keeps a raw pointer to the log and a copy of now, so it must not be called
// after the log is gone. Without a log the result is an empty function, which a caller has to test
// before calling.
registry::BlindFunc Engine::BlindRefs(Time now) {
  BlindLog* blind = blind_.get();
  if (blind == nullptr) return {};
  return [blind, now](Time at, std::string_view source) {
    std::vector<wire::BlindRef> out;
    for (const watch::Period& p : blind->Covering(at, source, now)) out.push_back(watch::Log::Ref(p));
    return out;
  };
}

int64_t Engine::SpoolPending() const { return spool_ ? spool_->Pending() : 0; }

std::vector<integrate::HookStatus> Engine::HooksStatus() const {
  std::lock_guard lock(mu_);
  return scan_->integ;
}

// Null stands alike for another kind of outputs store, no snapshot yet and no activity.
registry::BySession<wire::Activity> Engine::ActivityLocked() {
  auto* out = dynamic_cast<OutputsStore*>(out_.get());
  if (out == nullptr) return nullptr;
  std::shared_ptr<const outputs::State> snap = out->store().Snapshot();
  if (!snap || !snap->Activity || snap->Activity->empty()) return nullptr;
  auto m = std::make_shared<std::map<std::string, wire::Activity>>();
  for (const auto& [session, a] : *snap->Activity) {
    // Empty records are skipped, so the map can be empty even though the pointer is not null.
    if (a) (*m)[session] = wire::Activity{.tool = a->Tool, .target = a->Target, .at = a->At};
  }
  return m;
}

}  // namespace kesh::engine
