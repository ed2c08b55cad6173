/*
 * Turns the held plan-limit readings into one display row per runtime and works out when those
 * rows next change with time alone. RuntimesLocked takes the readings' lock once and builds both
 * rows from it. The caller then hands the rows to RuntimesNextFlip, whose comparisons must mirror
 * the staleness tests used while building, or a rebuild would come too early or not at all.
 */
#include "topics/runtimes/runtimes_topic.h"

#include <mutex>

#include "engine/engine.h"
#include "topics/runtimes/limits.h"

namespace kesh::topics::runtimes {

namespace runtimes_topic {

constexpr std::string_view kOK = "ok";
constexpr std::string_view kStale = "stale";
constexpr std::string_view kUnavailable = "unavailable";

// Each bound belongs to the higher level: 80 is a warning and 100 is critical.
std::string Level(double percent) {
  if (percent >= 100) return "critical";
  if (percent >= 80) return "warning";
  return "normal";
}

// Claude Code's own word where it is one of ours; "warning" at the limit
// reads critical.
std::string ClaudeSeverity(std::string_view word, double percent) {
  // Must precede the pass-through below, which would return "warning" unchanged at 100. "normal"
  // at 100 does stay normal, while an empty word at 85 falls through to Level and reads warning.
  if (word == "warning" && percent >= 100) return "critical";
  if (word == "normal" || word == "warning" || word == "critical") return std::string(word);
  return Level(percent);
}

// "ok" while the reset is ahead or unknown; a stale entry makes worst stale.
std::string ResetState(const std::optional<Time>& reset, Time now, std::string& worst) {
  // At the reset instant itself the entry is already stale, so a rebuild planned for exactly that
  // time shows the change.
  if (!reset || now < *reset) return std::string(kOK);
  worst = kStale;
  return std::string(kStale);
}

wire::Window WindowOf(std::string_view kind, double percent, Time resets, std::string severity,
                      std::string state) {
  return wire::Window{std::string(kind), kind == "session" ? "5-hour" : "weekly", percent, resets,
                      std::move(severity), std::move(state)};
}

}  // namespace runtimes_topic

wire::Runtime ClaudeRuntime(const LimitsState& s, Time now, Duration budget) {
  using namespace runtimes_topic;
  wire::Runtime rt;
  rt.id = "claude";
  rt.label = "Claude";
  rt.source = "Claude cache";
  rt.refreshed_by = "claude -p \"/usage\"";
  if (!s.claude) {
    rt.state = kUnavailable;
    rt.unavailable_reason = s.claude_err ? s.claude_err->text() : "no usage cache on disk";
    return rt;
  }
  const limits::Claude& c = *s.claude;
  rt.observed_at = c.ObservedAt;
  std::string worst(kOK);
  for (const limits::ClaudeLimit& l : c.Limits) {
    const std::optional<Time> reset = l.Resets();
    // Runs before the kind is looked at, so an entry that gets no window or model can still make
    // the row stale.
    std::string state = ResetState(reset, now, worst);
    std::string severity = ClaudeSeverity(l.Severity, l.Percent);
    // An unknown reset becomes the zero time, which RuntimesNextFlip skips.
    const Time at = reset.value_or(Time{});
    if (l.Kind == "session" || l.Kind == "weekly_all") {
      rt.windows.push_back(WindowOf(l.Kind, l.Percent, at, std::move(severity), std::move(state)));
    } else if (l.Kind == "weekly_scoped") {
      std::string name = l.ModelName();
      rt.models.push_back(wire::Model{name.empty() ? "scoped" : std::move(name), l.Percent, at,
                                      std::move(severity), l.IsActive, std::move(state)});
    }
  }
  // The fixed fields serve only when the list gave no session or weekly window; model entries do
  // not count. They are graded by percentage alone, and any staleness already in worst is kept.
  if (rt.windows.empty()) {
    auto fixed = [&](const std::optional<limits::ClaudeWindow>& w, std::string_view kind) {
      if (!w) return;
      const std::optional<Time> reset = limits::ParseReset(w->ResetsAt);
      std::string state = ResetState(reset, now, worst);
      rt.windows.push_back(
          WindowOf(kind, w->Utilization, reset.value_or(Time{}), Level(w->Utilization), std::move(state)));
    };
    fixed(c.FiveHour, "session");
    fixed(c.SevenDay, "weekly_all");
  }
  // A reading exactly as old as the budget is still fresh. Past that, age makes the row stale
  // whatever its windows say.
  rt.state = now - rt.observed_at > budget ? std::string(kStale) : worst;
  return rt;
}

wire::Runtime CodexRuntime(const LimitsState& s, Time now, Duration budget) {
  using namespace runtimes_topic;
  wire::Runtime rt;
  rt.id = "codex";
  rt.label = "Codex";
  rt.source = "rollout log";
  rt.models_unavailable_reason = "plan-level only (premium)";
  if (!s.codex || !s.codex->Obs) {
    rt.state = kUnavailable;
    // Missing logs are reported only when a pass counted zero of them; before the first pass codex
    // is unset and the other reason is given.
    rt.unavailable_reason = s.codex && s.codex->Rollouts == 0
                                ? "no Codex rollout logs on this machine"
                                : "no populated rate_limits block in the newest rollouts";
    return rt;
  }
  rt.observed_at = s.codex->Obs->ObservedAt;
  for (auto [minutes, kind] :
       {std::pair<int64_t, std::string_view>{300, "session"}, {10080, "weekly_all"}}) {
    const codextx::Limit* l = s.codex->Window(minutes);
    if (l == nullptr) continue;
    const Time reset = FromUnix(l->ResetsAt);
    rt.windows.push_back(WindowOf(kind, l->UsedPercent, reset, Level(l->UsedPercent),
                                  std::string(now < reset ? kOK : kStale)));
  }
  // Unlike Claude's, this row goes stale by age alone, even when a window's reset has passed.
  rt.state = now - rt.observed_at > budget ? kStale : kOK;
  return rt;
}

Time RuntimesNextFlip(const std::vector<wire::Runtime>& rows, Duration budget, Time now) {
  Time best{};
  auto consider = [&](Time t) {
    // Instants at or before now already show in the rows; planning one would ask for a rebuild
    // that changes nothing.
    if (IsZero(t) || t <= now) return;
    if (IsZero(best) || t < best) best = t;
  };
  for (const wire::Runtime& rt : rows) {
    if (rt.state == runtimes_topic::kUnavailable) continue;
    // The extra nanosecond matches the strict age test: read at 10:00 with a 15-minute budget, a
    // row is still ok at 10:15:00 exactly.
    if (!IsZero(rt.observed_at)) consider(rt.observed_at + budget + kNanosecond);
    for (const wire::Window& w : rt.windows) consider(w.resets_at);
    for (const wire::Model& m : rt.models) consider(m.resets_at);
  }
  return best;
}

std::shared_ptr<const wire::Runtimes> RuntimesLocked(Engine& e, Time now) {
  const LimitsState& s = LimitsOf(e);
  const Duration budget = e.ConfigLocked().FreshnessBudget;
  auto out = std::make_shared<wire::Runtimes>();
  // One hold covers both rows, so they come from the same recorded pass.
  std::lock_guard lock(s.mu);
  out->runtimes.push_back(ClaudeRuntime(s, now, budget));
  out->runtimes.push_back(CodexRuntime(s, now, budget));
  return out;
}

}  // namespace kesh::topics::runtimes
