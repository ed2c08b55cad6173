// The watch topic: the app's link and the two transcript trees as sources,
// and the blind-period log's periods, with the instant the topic next
// changes by itself.
#include "topics/watch/watch_topic.h"

#include <map>

#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/scan/scan_left.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/family_needs.h"

namespace kesh::topics::watch {

std::string WatchChangeKey(const wire::TopicValue& v) {
  const wire::Watch* w = v.As<wire::Watch>();
  if (w == nullptr) return engine::ChangeKeyOf(v);
  wire::Watch c = *w;
  c.observed_at = Time{};
  bool ongoing = false;
  for (const wire::BlindPeriod& b : c.blind_periods) ongoing = ongoing || b.ongoing;
  if (ongoing) {
    for (wire::BlindPeriod& b : c.blind_periods) {
      if (!b.ongoing) continue;
      b.duration_s = 0;
      if (b.source.empty() && !b.unbounded) c.blind_s = 0;
    }
  }
  Result<std::string> r = json::Encode(c);
  return r ? std::move(*r) : std::string();
}

Time WatchNextFlip(const std::vector<kesh::blindlog::Period>& periods, Duration retention,
                   Time now) {
  Time next{};
  for (const kesh::blindlog::Period& p : periods) {
    if (p.to == Time{} || p.unbounded) continue;
    const Time at = p.to + retention + Duration(1);
    if (at > now && (next == Time{} || at < next)) next = at;
  }
  return next;
}

std::shared_ptr<const wire::Watch> WatchTopic(engine::Engine& e, Time now,
                                            const wire::Sessions* sessions, Time* next_flip) {
  const config::Config& cfg = e.ConfigLocked();
  const std::map<std::string, registry::Source>& scanned = e.Needs().ScanLeftLocked().sources;
  engine::BlindLog* blind = e.BlindPeriods().Blind();
  std::map<std::string, std::pair<int64_t, int64_t>> counts;  // source → sessions, live
  if (sessions != nullptr) {
    for (const wire::Session& s : sessions->sessions) {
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
      .path = cfg.Socket,
      .state = "ok",
      .since = e.StartedAt(),
      .detail = "if you are reading this, the link is up: this payload came down it. Only the app "
                "can report the link as lost."});
  struct Tree {
    std::string_view id, label, runtime;
    const std::string& path;
  };
  for (const Tree& t : {Tree{engine::kSourceClaude, "Claude transcripts", "claude_code", cfg.ClaudeProjects},
                        Tree{engine::kSourceCodex, "Codex rollouts", "codex", cfg.CodexSessions}}) {
    wire::Source src{.id = std::string(t.id),
                     .kind = "transcript_tree",
                     .label = std::string(t.label),
                     .runtime = std::string(t.runtime),
                     .path = t.path};
    if (auto it = scanned.find(src.id); it != scanned.end()) {
      src.state = it->second.State;
      src.since = it->second.Since;
      src.detail = it->second.Detail;
    }
    if (src.state.empty()) src.state = "ok";
    if (src.state == "ok" && src.detail.empty()) {
      src.detail = "readable; sessions from this source carry their own states";
    }
    if (auto it = counts.find(src.id); it != counts.end()) {
      src.sessions = it->second.first;
      src.live = it->second.second;
    }
    w->sources.push_back(std::move(src));
  }
  std::vector<kesh::blindlog::Period> periods;
  Duration retention = cfg.Retention;
  if (blind) {
    periods = blind->Periods(now);
    w->blind_s = blind->BlindSeconds(now);
    w->watching_since = blind->WatchingSince();
    retention = blind->Retention();
  }
  w->blind_total = static_cast<int64_t>(periods.size());
  for (size_t i = 0; i < periods.size() && i < static_cast<size_t>(kWatchBlindMax); ++i) {
    w->blind_periods.push_back(kesh::blindlog::Log::Wire(now, periods[i]));
  }
  w->observed_at = now;
  w->retention_s = cfg.Retention / kSecond;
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
  if (next_flip != nullptr) *next_flip = WatchNextFlip(periods, retention, now);
  return w;
}

}  // namespace kesh::topics::watch
