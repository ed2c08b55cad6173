/*
 * Builds health reports from a healthy baseline and checks the resulting cards, findings, setup
 * hint and next deadline. Each test edits a few fields of testing::Healthy(kT) and hands the
 * Inputs to a Tracker. The failure-history test relies on one Tracker remembering its earlier
 * builds, so the order of its steps matters.
 */
#include "health/tracker.h"

#include <gtest/gtest.h>

#include "health/testing/inputs.h"
#include "wire/card_order.h"

namespace kesh::health {
namespace {


// The result points into h, so bind it to a named Health if it must outlast the statement. A
// missing id fails the test and yields a static empty card, whose reference stays valid after the
// return.
const wire::Card& CardOf(const wire::Health& h, std::string_view id) {
  for (const wire::Card& c : h.cards)
    if (c.id == id) return c;
  static const wire::Card none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

TEST(Tracker, FixedCardsInOrder) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  wire::Health h = t.Build(in);
  ASSERT_EQ(h.cards.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(h.cards[i].id, wire::kCardOrder[i]);
  const wire::Card& adapters = h.cards[3];
  EXPECT_EQ(adapters.state, "not_implemented");
  EXPECT_TRUE(IsZero(adapters.checked_at));
  EXPECT_FALSE(adapters.remediation.has_value());
  EXPECT_FALSE(adapters.last_failure.has_value());
  EXPECT_EQ(h.checked_at, kT);
  EXPECT_TRUE(h.findings.empty());
  EXPECT_FALSE(h.setup.has_value());
  ASSERT_TRUE(h.build.has_value());
  EXPECT_TRUE(h.build->platform.starts_with("linux/"));
  // The caller's Inputs still has its null clock after Build, so no pointer into a finished build
  // stays behind.
  EXPECT_EQ(in.clk, nullptr);
}

TEST(Tracker, OneFailureKeepsItsFirstWords) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Stats.Unparsed = 2;  // transcripts degraded
  wire::Health first = t.Build(in);
  EXPECT_FALSE(CardOf(first, "transcripts").last_failure.has_value());
  const std::string first_detail = CardOf(first, "transcripts").detail;

  // The fractions show that the duration is cut to whole seconds: the failure runs from kT to kT +
  // 90.9 s and must read 90, not 91.
  in.Now = kT + 30 * kSecond + 400 * kMillisecond;
  in.Stats.Unparsed = 0;
  // The card goes from degraded to blocked with no healthy build between, so this is still the
  // failure that began at kT, and the ring must keep the detail saved above.
  in.ClaudeRootErr = Error(Code::kPermissionDenied, "denied");
  in.CodexRootErr = Error(Code::kPermissionDenied, "denied");
  EXPECT_EQ(CardOf(t.Build(in), "transcripts").state, "blocked");

  in.Now = kT + 90 * kSecond + 900 * kMillisecond;
  in.ClaudeRootErr.reset();
  in.CodexRootErr.reset();
  wire::Health ok = t.Build(in);
  const wire::Card& c = CardOf(ok, "transcripts");
  ASSERT_TRUE(c.last_failure.has_value());
  EXPECT_EQ(c.last_failure->at, kT);
  EXPECT_EQ(c.last_failure->ended_at, in.Now);
  EXPECT_EQ(c.last_failure->duration_s, 90);
  ASSERT_EQ(t.Ring("transcripts").size(), 1u);
  EXPECT_EQ(t.Ring("transcripts")[0].detail, first_detail);

  // Failing again shows the failure before this one.
  in.Now += kMinute;
  // A failure still open is not its own last_failure; the closed one that began at kT shows.
  in.Stats.Unparsed = 1;
  EXPECT_EQ(CardOf(t.Build(in), "transcripts").last_failure->at, kT);
}

TEST(Tracker, DeadlineIsStrictlyAhead) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Claude->ObservedAt = kT - kMinute;
  // The extra nanosecond makes the deadline the first instant at which the reading's age exceeds
  // the budget; an age equal to it is still within.
  auto [h, next] = t.BuildWithDeadline(in);
  // The Claude reading passes its budget first.
  EXPECT_EQ(next, kT - kMinute + in.CacheBudget + kNanosecond);

  // An instant at or before now never counts.
  in.Claude->ObservedAt = kT - in.CacheBudget - kNanosecond;
  // Both candidates fall exactly on now: the reading flips at kT - budget - 1 ns + budget + 1 ns =
  // kT. That leaves the model pause, five minutes ahead.
  in.PRDiscovery.NextFlip = kT;
  in.ModelPaused = {ModelPause{"claude", "/bin/claude", 3, kT + 5 * kMinute, ""}};
  Time n = t.BuildWithDeadline(in).second;
  EXPECT_GT(n, kT);
  EXPECT_EQ(n, kT + 5 * kMinute);
}

TEST(Tracker, RetryStampOnlyWhileTheLoopRuns) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Claude.reset();
  in.LastRefreshAt = kT - kMinute;
  EXPECT_EQ(CardOf(t.Build(in), "claude_code").last_tried_at, kT - kMinute);
  // A zero interval means a single check. LastRefreshAt is still set, yet no card may carry a
  // retry stamp.
  in.RefreshEvery = Duration::zero();
  wire::Health h = t.Build(in);
  for (const wire::Card& c : h.cards) EXPECT_FALSE(c.last_tried_at.has_value()) << c.id;
  EXPECT_EQ(CardOf(h, "claude_code").kesh_action, "not retrying — this check runs once and exits");
}

TEST(Tracker, SetupNamesTheTargetsWithoutHooks) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  integrate::HookStatus absent;
  absent.target.label = "Codex";
  integrate::HookStatus bare;
  bare.target.label = "Claude Code";
  bare.target.runtime = "claude_code";
  bare.present = true;
  // A runtime that is not present needs no hooks, so a list holding just that one gives no setup.
  in.Hooks = {absent};
  EXPECT_FALSE(t.Build(in).setup.has_value());
  in.Hooks = {bare, absent};
  wire::Health h = t.Build(in);
  ASSERT_TRUE(h.setup.has_value());
  EXPECT_EQ(h.setup->hooks_missing, std::vector<std::string>{"Claude Code"});
  EXPECT_TRUE(h.setup->kesh_path.starts_with("/")) << h.setup->kesh_path;
}

TEST(Tracker, ConditionalCardsFollowTheFixedOnes) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Reconcile = ReconcileStatus{5 * kMinute, {}};
  in.MirelItemsErr = Error("work: items unreadable");
  in.CodexFix = RulebookFix{.Note = "n", .Command = "codex plugin add kesh", .Err = "copy broken"};
  wire::Health h = t.Build(in);
  // Six fixed cards and three conditional ones. The reconciliation with an empty list gets a card
  // but no finding, so nine cards give two findings.
  ASSERT_EQ(h.cards.size(), 9u);
  EXPECT_EQ(h.cards[6].id, "reconciliation");
  EXPECT_EQ(h.cards[7].id, "mirel_items");
  EXPECT_EQ(h.cards[8].id, "kesh_rulebook");
  EXPECT_EQ(h.cards[8].remediation->text, "codex plugin add kesh");
  // The degraded conditional cards are findings too, after nothing blocked.
  ASSERT_EQ(h.findings.size(), 2u);
  EXPECT_EQ(h.findings[0].card_id, "mirel_items");
}

}  // namespace
}  // namespace kesh::health
