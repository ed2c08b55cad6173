/*
 * Drives the health tracker and the finding builders with hand-made inputs, setting the build's
 * instant through `in.Now` so that ages and deadlines can be checked exactly. A tracker remembers
 * failures from one build to the next, so the flapping tests call Build repeatedly on one tracker
 * while moving `in.Now` forward, first with a fault and then without it. The window, median and
 * scale helpers get transitions directly, and the capped, chart, folder and discovery builders get
 * an Inputs with no tracker. Expected clock texts are formatted with the local offset, so they
 * hold in whatever zone the tests run.
 */
#include <gtest/gtest.h>

#include "health/testing/inputs.h"
#include "health/tracker.h"

namespace kesh::health {
namespace {


// The end instant is derived from `secs`, so the stored length and the two instants agree. `at` is
// when the failure began, not when it closed.
wire::Transition Closed(Time at, int64_t secs) {
  return wire::Transition{wire::Failure{at, at + secs * kSecond, secs}, "detail"};
}

// Closes n failures of the transcripts card, one every `gap`, each lasting
// `outage`; the builds' instants end at the last close.
Time Flap(Tracker& t, Inputs& in, int n, Time from, Duration gap, Duration outage) {
  // Each round needs two builds, one failing and one recovered, because the tracker learns of a
  // change from the inputs it is given. `gap` runs from start to start, so `outage` must be
  // shorter than `gap` or the next round would step back in time.
  for (int i = 0; i < n; ++i) {
    in.Now = from + i * gap;
    in.Stats.Unparsed = 1;
    (void)t.Build(in);
    in.Now += outage;
    in.Stats.Unparsed = 0;
    (void)t.Build(in);
  }
  return in.Now;
}

TEST(HealthWindow, HourAndFourHourEdges) {
  // Age is measured from a failure's start: the first entry ended one second inside the four hours
  // and is still dropped, and the second ended inside the last hour and is still not counted. Only
  // the third, one nanosecond younger than an hour, makes up the hour count.
  const std::vector<wire::Transition> ring = {Closed(kT - 4 * kHour, 1), Closed(kT - kHour, 1),
                                              Closed(kT - kHour + kNanosecond, 1)};
  Windowed w = Window(ring, kT);
  ASSERT_EQ(w.kept.size(), 2u);  // exactly four hours old is out
  EXPECT_EQ(w.kept[0].failure.at, kT - kHour);
  EXPECT_EQ(w.hour_count, 1);  // exactly one hour old is not counted
  EXPECT_TRUE(Window({Closed(kT - 5 * kHour, 1)}, kT).kept.empty());
}

TEST(HealthWindow, RingKeepsTheNewest128) {
  Tracker t;
  // The starts are one second apart and all within the last 54 to 60 minutes or so, so it is the
  // size cap that drops entries, not age. Pushes 0 and 1 fall out, leaving push 2 at the front.
  for (int i = 0; i < 130; ++i)
    t.Push("daemon", kT, Closed(kT - kHour + i * kSecond, 1), "", std::nullopt);
  ASSERT_EQ(t.Ring("daemon").size(), 128u);
  EXPECT_EQ(t.Ring("daemon").front().failure.at, kT - kHour + 2 * kSecond);
}

TEST(HealthWindow, MediansAndScale) {
  auto ring = [](std::vector<int64_t> secs) {
    std::vector<wire::Transition> r;
    for (int64_t s : secs) r.push_back(Closed(kT, s));
    return r;
  };
  // An even count averages the two middle values and drops the fraction: sorted 10, 20, 31, 40
  // gives 25.5, so 25 seconds. The input is unsorted on purpose, since the ring is ordered by time
  // and not by length.
  EXPECT_EQ(MedianOutage(ring({40, 10, 31, 20})), 25 * kSecond);
  EXPECT_EQ(MedianOutage(ring({10, 31, 20})), 20 * kSecond);

  const int off = LocalOffset(kT);
  std::vector<wire::Transition> four;
  // Starts at 13:20, 13:32, 13:44 and 13:56 leave three gaps of 12 minutes, which is the "every
  // 12m" below.
  for (int m : {20, 32, 44, 56}) four.push_back(Closed(FromCivil(2026, 5, 5, 13, m, 0, 0, off), 40));
  EXPECT_EQ(FlapScale(four, 40 * kSecond), "fails about every 12m for about 40s · 4 times since 13:20");
  // One failure has no gap to measure, so the rhythm and the length are both left out.
  EXPECT_EQ(FlapScale({four[0]}, 40 * kSecond), "1 times since 13:20");
}

TEST(HealthFindings, ThirdClosedFailureInAnHourFlaps) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  // These failures start at kT and ten minutes later, and the second closes at kT + 10m30s. Two
  // closed failures do not pass the threshold of more than twice.
  Time end = Flap(t, in, 2, kT, 10 * kMinute, 30 * kSecond);
  in.Now = end + kMinute;
  EXPECT_TRUE(t.Build(in).findings.empty());

  // The third failure starts at kT + 11m30s and closes at kT + 12m, so all three starts lie in the
  // same hour.
  end = Flap(t, in, 1, in.Now, kMinute, 30 * kSecond);
  in.Now = end + kMinute;
  in.Stats.Unparsed = 1;  // failing again: still only the flapping finding
  // The second value is the next instant at which the result changes with no new input.
  auto [h, next] = t.BuildWithDeadline(in);
  ASSERT_EQ(h.findings.size(), 1u);
  const wire::Finding& f = h.findings[0];
  EXPECT_EQ(f.kind, "flapping");
  EXPECT_EQ(f.card_id, "transcripts");
  EXPECT_EQ(f.headline, "reading your transcript trees keeps failing");
  EXPECT_EQ(f.threshold, "more than twice in an hour");
  EXPECT_EQ(f.kesh_action, "re-asks each time and it recovers");
  ASSERT_TRUE(f.evidence.has_value());
  // The fourth failure is still open and is not counted; `since` is the start of the first one
  // counted.
  EXPECT_EQ(f.evidence->count, 3);
  EXPECT_EQ(f.evidence->since, kT);
  // The card's own meanwhile while it fails.
  EXPECT_TRUE(f.meanwhile.starts_with("every spend total Kesh shows is a little low"));
  // The first failure leaves the hour count then.
  EXPECT_EQ(next, kT + kHour);
}

TEST(HealthFindings, LongFlapsCarryTheNewestTwenty) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Claude.reset();  // claude_code blocked, then ok again
  // The 25 outages last 20 seconds each and start a minute apart, so all of them stay inside the
  // hour.
  for (int i = 0; i < 25; ++i) {
    in.Now = kT + i * kMinute;
    in.Claude.reset();
    (void)t.Build(in);
    in.Now += 20 * kSecond;
    in.Claude = limits::Claude{};
    // A fresh reading is needed for the card to recover; a default one would carry a zero instant.
    in.Claude->ObservedAt = in.Now;
    (void)t.Build(in);
  }
  in.RefreshEvery = 2 * kMinute;
  in.NextRefreshAt = in.Now + kMinute;
  wire::Health h = t.Build(in);
  ASSERT_EQ(h.findings.size(), 1u);
  const wire::Finding& f = h.findings[0];
  EXPECT_EQ(f.card_id, "claude_code");
  EXPECT_EQ(f.evidence->count, 25);
  // The count covers all 25 while the list is cut to the newest 20, oldest first, so it begins
  // with round 5.
  ASSERT_EQ(f.evidence->transitions.size(), 20u);
  EXPECT_EQ(f.evidence->transitions[0].failure.at, kT + 5 * kMinute);
  EXPECT_EQ(f.next_attempt_at, in.NextRefreshAt);
  // The 20s is the length of the outages here, not the two-minute refresh interval.
  EXPECT_EQ(f.meanwhile, "limits in `kesh usage` may be up to 20s old");
  EXPECT_EQ(f.remediation->text, "claude -p \"/usage\"");

  // A pause of the same runtime stays apart from the flapping finding.
  in.ModelPaused = {ModelPause{"claude", "/bin/claude", 3, in.Now + kMinute, ""}};
  wire::Health p = t.Build(in);
  // The card itself is ok at this moment. When it is failing, as in OrderAndPauseFold, the pause
  // is folded into the card's own finding instead.
  ASSERT_EQ(p.findings.size(), 2u);
  EXPECT_EQ(p.findings[0].kind, "flapping");
  EXPECT_EQ(p.findings[1].kind, "dependency");
  EXPECT_EQ(p.findings[1].headline, "Model calls to claude are paused after repeated failures");
}

TEST(HealthFindings, OrderAndPauseFold) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.Claude->ObservedAt = kT - kHour;  // claude_code degraded
  in.Claude.reset();
  in.Stats.Unparsed = 1;  // transcripts degraded
  in.ModelPaused = {ModelPause{"claude", "/bin/claude", 4, kT + 10 * kMinute, "exit 1"},
                    ModelPause{"other", "k", 1, kT + kMinute, ""}};
  wire::Health h = t.Build(in);
  // Two findings and not three: the claude pause becomes a closing sentence of the claude_code
  // finding, and the pause named "other" adds nothing.
  ASSERT_EQ(h.findings.size(), 2u);
  EXPECT_EQ(h.findings[0].card_id, "claude_code");  // blocked first
  EXPECT_EQ(h.findings[1].card_id, "transcripts");
  EXPECT_TRUE(h.findings[0].meanwhile.ends_with(
      " Model calls to claude are paused after repeated failures (4 failures in a row · last: exit 1 "
      "· /bin/claude); Kesh tries one call again at " +
      FormatLayout(kT + 10 * kMinute, "15:04", LocalOffset(kT)) + "."))
      << h.findings[0].meanwhile;

  // With nothing failing the pause is a finding of its own.
  Inputs calm = testing::Healthy(kT);
  calm.ModelPaused = in.ModelPaused;
  // A new tracker is used so that the failures recorded in `t` cannot add to this result.
  wire::Health c = Tracker().Build(calm);
  ASSERT_EQ(c.findings.size(), 1u);
  EXPECT_EQ(c.findings[0].headline, "Model calls to claude are paused after repeated failures");
  EXPECT_EQ(c.findings[0].next_attempt_at, kT + 10 * kMinute);
}

wire::Runtime Rt(std::string id, std::string label, double percent, Time resets) {
  wire::Runtime r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.windows = {wire::Window{"session", "5-hour", percent, resets, "critical", "ok"}};
  return r;
}

TEST(HealthFindings, CappedOrderAndRemedy) {
  Inputs in = testing::Healthy(kT);
  // Codex is listed first to show that the result does not follow input order. The zero reset time
  // on Claude means the instant is unknown, so its headline has no "until".
  in.Runtimes = {Rt("codex", "Codex", 100, kT + kHour), Rt("claude", "Claude", 100, Time{})};
  std::vector<wire::Finding> f = CappedFindings(in);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].card_id, "claude_code");
  EXPECT_EQ(f[0].headline, "Claude is at its 5-hour limit");
  EXPECT_EQ(f[0].meanwhile, "agents on Claude will stop until it resets");
  EXPECT_EQ(f[0].remediation->text, "wait for the limit to reset");
  EXPECT_EQ(f[1].headline, "Codex is at its 5-hour limit until " +
                               FormatLayout(kT + kHour, "Mon 15:04", LocalOffset(kT)));
  // Below its limit, Claude yields no finding and becomes the place to move Codex's work to. While
  // both were at 100 there was nowhere to move it, so the remedy was to wait.
  in.Runtimes[1].windows[0].percent = 40;
  f = CappedFindings(in);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].remediation->text, "wait, or move the work to Claude");
}

TEST(HealthFindings, ChartsFoldersAndDiscovery) {
  Inputs in = testing::Healthy(kT);
  auto row = [](std::string agent, bool stale, bool chart) {
    wire::FlowchartRow r;
    r.agent = std::move(agent);
    r.stale = stale;
    if (chart) r.chart = json::Raw::Trusted("{}");
    return r;
  };
  // Neither this row nor the "discovered" one has a chart, so the missing count stays at 2 only
  // because both are skipped.
  wire::FlowchartRow built_in = row("setup", false, false);
  built_in.built_in = "setup";
  wire::FlowchartRow declared = row("x", false, false);
  declared.state = "discovered";
  in.Flowcharts = {row("cy", true, true), row("bo", false, false), row("ab", false, false), built_in, declared};
  std::vector<wire::Finding> charts = StaleChartsFindings(in);
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_EQ(charts[0].headline, "1 chart is stale and 2 are missing");
  // The agents come out sorted by name, stale and missing ones together.
  EXPECT_EQ(charts[0].evidence->items, (std::vector<std::string>{"ab", "bo", "cy"}));
  in.Flowcharts = {row("bo", false, false), row("ab", false, false)};
  EXPECT_EQ(StaleChartsFindings(in)[0].headline, "2 charts are missing");
  EXPECT_EQ(StaleChartsFindings(in)[0].meanwhile, "the Agent map has no chart to show for those agents");
  in.Flowcharts[0].built_in = "bo";
  // A built-in row counts again once it has a `here_skill`, so the count is still 2.
  in.Flowcharts[0].here_skill = "skills/bo";
  EXPECT_EQ(StaleChartsFindings(in)[0].evidence->count, 2);
  // The next step is a command of this terminal, not a page of the app.
  EXPECT_EQ(StaleChartsFindings(in)[0].remediation->kind, "command");
  EXPECT_TRUE(StaleChartsFindings(in)[0].remediation->text.starts_with("kesh flowchart author <agent>"));

  in.Unplaced = {{"/w/a", "git rev-parse --show-toplevel", "exit status 128", kT - kHour, kT + 2 * kMinute, true},
                 {"/w/b", "", "timed out", kT - 2 * kHour, kT + kMinute, true},
                 {"/w/c", "", "timed out", kT - kMinute, kT + 3 * kMinute, true}};
  // The three folders fold into one finding. Its scale and command come from the first folder,
  // while the soonest retry and the earliest start both come from /w/b.
  std::vector<wire::Finding> u = UnplacedFindings(in);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].headline, "Kesh cannot tell which repository 3 folders belong to");
  EXPECT_EQ(u[0].scale, "git -C /w/a · exit status 128 · and 2 more");
  EXPECT_EQ(u[0].meanwhile, "Kesh is going on what it last knew about those folders; nothing Kesh shows is wrong yet");
  EXPECT_EQ(u[0].remediation->text, "git -C /w/a rev-parse --show-toplevel");
  EXPECT_EQ(u[0].next_attempt_at, kT + kMinute);
  EXPECT_EQ(u[0].evidence->since, kT - 2 * kHour);

  in.PRDiscovery = PRDiscoveryStatus{2, {"o/a", "o/b", "o/c", "o/d", "o/e"}, {"gh is not signed in"}, true};
  std::vector<wire::Finding> d = PRDiscoveryFindings(in);
  ASSERT_EQ(d.size(), 1u);
  // Three repositories are named and the other two become a count.
  EXPECT_EQ(d[0].scale, "2 unresolved create results · 5 repositories · o/a, o/b, o/c · 2 more");
  EXPECT_EQ(d[0].meanwhile, "The Outputs list may be missing pull requests. gh is not signed in");
  EXPECT_EQ(d[0].kesh_action, "keeps the last observed facts while forge polling is disabled.");
  EXPECT_EQ(d[0].remediation->text, "");
  // A missing GitHub CLI is the owner's to install, and "you:" says so.
  in.PRDiscovery = PRDiscoveryStatus{1, {"o/a"}, {"Kesh could not find the GitHub CLI (gh) on this machine."}, false};
  d = PRDiscoveryFindings(in);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].remediation->kind, "action");
  EXPECT_EQ(d[0].remediation->text, "install gh with your package manager (for example `apt install gh`)");
  // A reason alone is enough for a finding, even with no unresolved results and no repositories;
  // the empty status below gives none.
  in.PRDiscovery = PRDiscoveryStatus{0, {}, {"budget spent"}, false};
  EXPECT_TRUE(PRDiscoveryFindings(in)[0].scale.starts_with("0 unresolved create results"));
  in.PRDiscovery = {};
  EXPECT_TRUE(PRDiscoveryFindings(in).empty());
}

}  // namespace
}  // namespace kesh::health
