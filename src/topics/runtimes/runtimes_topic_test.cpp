/*
 * Checks the rows and their next change by filling a LimitsState by hand and calling the builders
 * directly, with no engine, files or real clock. Fixed instants on one morning stand for now, so
 * each expected state follows from its distance to the reading or to a reset. The state is local
 * to one thread, so s.mu is not taken.
 */
#include "topics/runtimes/runtimes_topic.h"

#include <gtest/gtest.h>

#include "topics/runtimes/limits.h"

namespace kesh::topics::runtimes {
namespace {

Time T(std::string_view s) { return ParseRFC3339(s).value(); }

limits::ClaudeLimit Limit(std::string kind, double percent, std::string severity, std::string resets,
                          std::string model = "") {
  limits::ClaudeLimit l;
  l.Kind = std::move(kind);
  l.Percent = percent;
  l.Severity = std::move(severity);
  l.ResetsAt = std::move(resets);
  // Without a model the scope stays unset, which is how an entry comes to be shown as "scoped".
  if (!model.empty()) l.Scope = limits::LimitScope{limits::ScopeModel{std::move(model)}};
  return l;
}

constexpr Duration kBudget = 15 * kMinute;

TEST(RuntimesTopic, BeforeAnyPass) {
  LimitsState s;
  wire::Runtime c = ClaudeRuntime(s, T("2026-06-08T10:00:00Z"), kBudget);
  EXPECT_EQ(c.id, "claude");
  EXPECT_EQ(c.state, "unavailable");
  EXPECT_EQ(c.unavailable_reason, "no usage cache on disk");
  // With codex unset no pass has counted logs, so the row must not claim there are none.
  wire::Runtime x = CodexRuntime(s, T("2026-06-08T10:00:00Z"), kBudget);
  EXPECT_EQ(x.state, "unavailable");
  EXPECT_EQ(x.unavailable_reason, "no populated rate_limits block in the newest rollouts");
  EXPECT_EQ(x.models_unavailable_reason, "plan-level only (premium)");
  s.claude_err = Error("unparseable /h/.claude.json: bad");
  // A default value has a count of zero logs and no observation, which selects the other reason
  // below.
  s.codex = limits::Codex{};
  // The zero now is harmless, because an unavailable row returns before any time is compared.
  EXPECT_EQ(ClaudeRuntime(s, Time{}, kBudget).unavailable_reason, "unparseable /h/.claude.json: bad");
  EXPECT_EQ(CodexRuntime(s, Time{}, kBudget).unavailable_reason,
            "no Codex rollout logs on this machine");
}

TEST(RuntimesTopic, ClaudeRowFromTheLimitsList) {
  LimitsState s;
  limits::Claude c;
  c.ObservedAt = T("2026-06-08T10:00:00Z");
  // Each entry takes another route to its severity: "warning" at 100 is raised to critical, the
  // empty word at 85 is graded warning, "normal" at 100 is kept for Opus, and "odd" at 10 is
  // graded normal.
  c.Limits = {
      Limit("session", 100, "warning", "2026-06-08T12:00:00Z"),
      Limit("weekly_all", 85, "", "2026-06-10T00:00:00.25Z"),
      Limit("weekly_scoped", 100, "normal", "2026-06-10T00:00:00Z", "Opus"),
      Limit("weekly_scoped", 10, "odd", ""),
      // Not shown, but its passed reset makes the row stale.
      Limit("monthly", 5, "", "2026-06-08T09:00:00Z"),
  };
  s.claude = c;
  wire::Runtime rt = ClaudeRuntime(s, T("2026-06-08T10:05:00Z"), kBudget);
  EXPECT_EQ(rt.refreshed_by, "claude -p \"/usage\"");
  EXPECT_EQ(rt.observed_at, c.ObservedAt);
  ASSERT_EQ(rt.windows.size(), 2u);
  EXPECT_EQ(rt.windows[0], (wire::Window{"session", "5-hour", 100, T("2026-06-08T12:00:00Z"),
                                         "critical", "ok"}));
  EXPECT_EQ(rt.windows[1].label, "weekly");
  EXPECT_EQ(rt.windows[1].severity, "warning");
  ASSERT_EQ(rt.models.size(), 2u);
  EXPECT_EQ(rt.models[0].name, "Opus");
  EXPECT_EQ(rt.models[0].severity, "normal");
  EXPECT_EQ(rt.models[1].name, "scoped");
  EXPECT_EQ(rt.models[1].severity, "normal");
  EXPECT_EQ(rt.models[1].state, "ok");
  EXPECT_EQ(rt.state, "stale");
  // Without the monthly entry the remaining resets are ahead or unknown, and five minutes of age
  // is within the budget.
  s.claude->Limits.pop_back();
  EXPECT_EQ(ClaudeRuntime(s, T("2026-06-08T10:05:00Z"), kBudget).state, "ok");
  // Sixteen minutes old with a fifteen-minute budget.
  EXPECT_EQ(ClaudeRuntime(s, T("2026-06-08T10:16:00Z"), kBudget).state, "stale");
}

TEST(RuntimesTopic, ClaudeFallsBackToTheFixedWindows) {
  LimitsState s;
  limits::Claude c;
  c.ObservedAt = T("2026-06-08T10:00:00Z");
  // A model entry fills no window, so the fixed fields are still consulted and the model is kept
  // beside them.
  c.Limits = {Limit("weekly_scoped", 50, "normal", "2026-06-10T00:00:00Z", "Sonnet")};
  // The reset lies two minutes before now, so this window is stale, and 81 percent grades as
  // warning.
  c.FiveHour = limits::ClaudeWindow{81, "2026-06-08T09:59:00Z", std::nullopt, std::nullopt};
  // A reset that does not parse counts as unknown: the window stays ok and carries the zero time.
  c.SevenDay = limits::ClaudeWindow{20, "not a time", std::nullopt, std::nullopt};
  s.claude = c;
  wire::Runtime rt = ClaudeRuntime(s, T("2026-06-08T10:01:00Z"), kBudget);
  ASSERT_EQ(rt.windows.size(), 2u);
  EXPECT_EQ(rt.windows[0], (wire::Window{"session", "5-hour", 81, T("2026-06-08T09:59:00Z"),
                                         "warning", "stale"}));
  EXPECT_EQ(rt.windows[1], (wire::Window{"weekly_all", "weekly", 20, Time{}, "normal", "ok"}));
  EXPECT_EQ(rt.models.size(), 1u);
  // The reading is only a minute old; the five-hour window's passed reset alone makes the row
  // stale.
  EXPECT_EQ(rt.state, "stale");
}

TEST(RuntimesTopic, CodexWindowsGoStaleWhileTheRowStaysOK) {
  LimitsState s;
  codextx::Observation obs;
  obs.ObservedAt = T("2026-06-08T10:00:00Z");
  obs.Limits.Primary = codextx::Limit{.UsedPercent = 100, .WindowMinutes = 300,
                                      .ResetsAt = UnixSeconds(T("2026-06-08T11:00:00Z"))};
  // A zero here converts to the start of 1970, which lies before any now used in this test.
  obs.Limits.Secondary = codextx::Limit{.UsedPercent = 30, .WindowMinutes = 10080, .ResetsAt = 0};
  s.codex = limits::Codex{obs, 4};
  wire::Runtime rt = CodexRuntime(s, T("2026-06-08T10:10:00Z"), kBudget);
  // Ten minutes of age is within the budget, and the stale weekly window does not count against
  // the row.
  EXPECT_EQ(rt.state, "ok");
  ASSERT_EQ(rt.windows.size(), 2u);
  EXPECT_EQ(rt.windows[0], (wire::Window{"session", "5-hour", 100, T("2026-06-08T11:00:00Z"),
                                         "critical", "ok"}));
  // No reset published: stale from the start.
  EXPECT_EQ(rt.windows[1].state, "stale");
  EXPECT_EQ(rt.windows[1].label, "weekly");
  // At 11:14 the 11:00 reset has passed and the reading is 74 minutes old, so window and row turn
  // stale for separate reasons.
  wire::Runtime later = CodexRuntime(s, T("2026-06-08T10:14:00Z") + kHour, kBudget);
  EXPECT_EQ(later.windows[0].state, "stale");
  EXPECT_EQ(later.state, "stale");
  // Only the 300-minute limit is left, so the weekly window disappears instead of showing as
  // empty.
  s.codex->Obs->Limits.Secondary.reset();
  EXPECT_EQ(CodexRuntime(s, T("2026-06-08T10:10:00Z"), kBudget).windows.size(), 1u);
  EXPECT_TRUE(rt.models.empty());
}

TEST(RuntimesTopic, NextFlip) {
  LimitsState s;
  limits::Claude c;
  c.ObservedAt = T("2026-06-08T10:00:00Z");
  c.Limits = {Limit("session", 10, "normal", "2026-06-08T10:10:00Z")};
  s.claude = c;
  const Time now = T("2026-06-08T10:05:00Z");
  // Captures s by reference, so each call rebuilds the rows from the readings as edited so far.
  auto rows = [&] {
    return std::vector<wire::Runtime>{ClaudeRuntime(s, now, kBudget), CodexRuntime(s, now, kBudget)};
  };
  // The reset at 10:10 comes before the age limit just past 10:15. The Codex row is unavailable
  // and adds no instant.
  EXPECT_EQ(RuntimesNextFlip(rows(), kBudget, now), T("2026-06-08T10:10:00Z"));
  // Moving the reset to 10:20 puts it behind the age limit, which now wins.
  s.claude->Limits[0].ResetsAt = "2026-06-08T10:20:00Z";
  EXPECT_EQ(RuntimesNextFlip(rows(), kBudget, now), T("2026-06-08T10:15:00Z") + kNanosecond);
  s.claude.reset();
  // With both rows unavailable nothing changes by time alone.
  EXPECT_TRUE(IsZero(RuntimesNextFlip(rows(), kBudget, now)));
}

}  // namespace
}  // namespace kesh::topics::runtimes
