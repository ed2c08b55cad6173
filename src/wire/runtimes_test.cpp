/*
 * Checks which window caps a runtime, against one fixed clock so that each reset can be given as
 * an offset from it. The cap rule is first tried on bare values, then through the scan over
 * windows, where list order, equal resets and unknown resets decide. The last tests pin the JSON
 * of the topic record and the transcript source word.
 */
#include "wire/runtimes.h"

#include <gtest/gtest.h>

namespace kesh::wire {
namespace {

const Time kNow = FromCivil(2026, 5, 1, 12, 0, 0);

// Leaves kind empty and severity fixed, since neither plays a part in the choice of a window.
Window W(std::string label, double percent, Time resets, std::string state = "ok") {
  return Window{"", std::move(label), percent, resets, "critical", std::move(state)};
}

TEST(CurrentCapTest, Table) {
  struct Case {
    std::string state;
    Time resets;
    double percent;
    bool want;
  } cases[] = {
      {"ok", kNow + kHour, 100, true},
      {"ok", Time{}, 100, true},  // an unknown reset still caps
      {"ok", kNow + kHour, 99.5, false},
      {"ok", kNow, 100, false},  // the reset is not after now
      {"ok", kNow - kSecond, 120, false},
      {"stale", kNow + kHour, 100, false},
      {"unavailable", kNow + kHour, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + std::to_string(c.percent));
    EXPECT_EQ(CurrentCap(c.state, c.resets, kNow, c.percent), c.want);
  }
}

TEST(BindingCapTest, LatestUsableResetWins) {
  Runtime rt;
  rt.windows = {W("5-hour", 100, kNow + kHour), W("week", 100, kNow + 24 * kHour),
                W("other", 100, kNow + 24 * kHour)};
  ASSERT_NE(BindingCap(rt, kNow), nullptr);
  EXPECT_EQ(BindingCap(rt, kNow)->label, "week");  // the first of equals stays
  EXPECT_EQ(BindingCurrentCap(rt, kNow)->label, "week");
}

TEST(BindingCapTest, StaleBindsOnlyTheLooseRule) {
  Runtime rt;
  // The reset is still ahead and the percent is full, so the state alone makes the two rules
  // differ.
  rt.windows = {W("week", 100, kNow + kHour, "stale")};
  ASSERT_NE(BindingCap(rt, kNow), nullptr);
  EXPECT_EQ(BindingCurrentCap(rt, kNow), nullptr);
}

TEST(BindingCapTest, UnknownResetBindsOnlyWithoutAUsableWindow) {
  Runtime rt;
  rt.windows = {W("none", 100, Time{}), W("later", 100, kNow + kHour)};
  EXPECT_EQ(BindingCurrentCap(rt, kNow)->label, "later");
  // At 80 % the second window does not count at all, so its usable reset cannot displace the first
  // one.
  rt.windows = {W("none", 100, Time{}), W("low", 80, kNow + kHour)};
  EXPECT_EQ(BindingCurrentCap(rt, kNow)->label, "none");
  rt.windows = {W("low", 99.5, kNow + kHour)};
  EXPECT_EQ(BindingCurrentCap(rt, kNow), nullptr);
}

TEST(RuntimesTest, WritesTheTopicRecord) {
  // The empty refreshed_by and reasons leave no key behind, the zero reset is written as null, and
  // the empty models list as null rather than [].
  Runtime rt{"claude", "Claude", "Claude cache", kNow, "", "ok",
             {W("5-hour", 42.5, Time{})}, {}, "", 0, ""};
  Result<std::string> got = json::Encode(Runtimes{{rt}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            R"({"runtimes":[{"id":"claude","label":"Claude","source":"Claude cache",)"
            R"("observed_at":"2026-05-01T12:00:00Z","state":"ok","windows":[{"kind":"",)"
            R"("label":"5-hour","percent":42.5,"resets_at":null,"severity":"critical",)"
            R"("state":"ok"}],"models":null,"models_hidden":0}]})");
}

TEST(TranscriptSourceTest, PrefixesTheRuntime) {
  EXPECT_EQ(TranscriptSource("claude_code"), "transcripts:claude_code");
  EXPECT_EQ(TranscriptSource("codex"), "transcripts:codex");
}

}  // namespace
}  // namespace kesh::wire
