/*
 * Checks the nudges at their time limits and word for word. The fixture fixes clock and zone,
 * writes spawn and step records into a real store in a temporary folder and reads them back
 * through a snapshot. The plain tests below it need no store: they call the wording functions
 * directly or build a state in memory. The clock override is shared by the whole process, so
 * whoever sets it has to clear it again.
 */
#include "selfreport/nudges.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

const Time kNow = FromUnix(1'760'000'000);  // 2025-10-09T08:53:20Z

class NudgeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    NudgeClockForTests().now = [] { return kNow; };
    NudgeClockForTests().zone = [] { return TimeZone::UTC(); };
    auto s = outputs::Store::Open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // Without this reset, later tests in the same process would go on seeing the fixed time.
    NudgeClockForTests() = {};
    // store_ is still null if opening failed in SetUp, and TearDown runs even then.
    if (store_) (void)store_->Close();
  }
  void Spawn(outputs::SpawnRecord r) {
    ASSERT_TRUE(store_->Update([&](outputs::State& s) {
      if (!s.Spawns) s.Spawns.emplace();
      // Copied before r is moved from, since both the map entry and Mark still need the key.
      const std::string key = r.Receipt;
      (*s.Spawns)[key] = std::make_shared<outputs::SpawnRecord>(std::move(r));
      s.Mark("spawns", key);
    }));
  }
  void Step(const std::string& key, outputs::StepRecord r) {
    ASSERT_TRUE(store_->Update([&](outputs::State& s) {
      if (!s.Steps) s.Steps.emplace();
      (*s.Steps)[key] = std::make_shared<outputs::StepRecord>(std::move(r));
      s.Mark("steps", key);
    }));
  }
  // The null reader means no Codex thread can be found ended, and the empty self marks the call as
  // the session's own.
  std::string Plan() {
    auto snap = store_->Snapshot();
    return PlanNudge(store_.get(), snap.get(), "ses_parent", "", kNow, nullptr);
  }
  // Apart from its age this record meets the conditions for a nudge: background, no end time, and
  // a brief without a plan block. Tests change one thing at a time to show what silences it.
  static outputs::SpawnRecord Helper(const std::string& receipt, Duration age) {
    outputs::SpawnRecord r;
    r.Receipt = receipt;
    r.Parent = "ses_parent";
    r.At = kNow - age;
    r.Background = true;
    r.Brief = "look into the flaky test";
    return r;
  }
  testing::TempDir dir_;
  std::unique_ptr<outputs::Store> store_;
};

TEST_F(NudgeStore, AHelperIsNamedOnlyBetweenTenMinutesAndTwelveHours) {
  struct Case {
    const char* name;
    Duration age;
    bool named;
  };
  // Each limit is tried exactly on it and one second past it, which pins down which side is
  // inclusive.
  const std::vector<Case> cases = {
      {"exactly 10 minutes", 10 * std::chrono::minutes(1), false},
      {"just after", 10 * std::chrono::minutes(1) + kSecond, true},
      {"exactly 12 hours", std::chrono::hours(12), true},
      {"after 12 hours", std::chrono::hours(12) + kSecond, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NudgeClockForTests().now = [] { return kNow; };
    // Each case gets its own folder, so a helper left by an earlier case cannot be counted in this
    // one.
    auto s = outputs::Store::Open(dir_.Sub("s" + std::to_string(i++)));
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    Spawn(Helper("r1", c.age));
    EXPECT_EQ(!Plan().empty(), c.named) << Plan();
  }
}

TEST_F(NudgeStore, HelpersWithAPlanOrNotInTheBackgroundAreNotNamed) {
  // The four helpers that follow are all one hour old, well inside the window, so only the field
  // or record that differs can explain the silence.
  outputs::SpawnRecord fg = Helper("r-fg", std::chrono::hours(1));
  fg.Background = false;
  Spawn(fg);
  outputs::SpawnRecord ended = Helper("r-ended", std::chrono::hours(1));
  ended.EndedAt = kNow - kSecond;
  Spawn(ended);
  outputs::SpawnRecord block = Helper("r-block", std::chrono::hours(1));
  block.Brief = "do it\n<kesh-plan>\na first part\nb second part\n</kesh-plan>\n";
  Spawn(block);
  Spawn(Helper("r-stated", std::chrono::hours(1)));
  outputs::StepRecord stated;
  stated.Text = "x";
  stated.At = kNow;
  stated.Plan = outputs::PlanRecord{"a one", kNow, kNow, "stated"};
  // Stored under the receipt, which is the key PlanNudge looks up for a helper that is not a Codex
  // one.
  Step("r-stated", stated);
  EXPECT_EQ(Plan(), "");
  EXPECT_EQ(PlanNudge(store_.get(), store_->Snapshot().get(), "ses_parent", "thread-of-sub", kNow,
                      nullptr),
            "");

  // Five undeclared helpers: three ids and the rest counted.
  for (int i = 1; i <= 5; ++i) Spawn(Helper("h" + std::to_string(i), std::chrono::hours(3) - i * kSecond));
  // The first helper is 3 hours less 1 second old, which is 179 whole minutes and so "2 hours".
  // The four helpers from above stay out of the count, leaving 5, of which 3 are listed.
  EXPECT_EQ(Plan(),
            "Kesh cannot see a plan for 5 helpers started in the background; the oldest started 2 "
            "hours ago (runs h1, h2, h3 and 2 more). A plan is the list of the parts of a helper's "
            "work. The agent that started them can add one for each with `kesh step --plan --for "
            "<run id>`. A helper can add its own with `kesh step --plan`. Next time, put a "
            "<kesh-plan> block in the brief (the instructions you give a helper) when you start it.");
  // No step is stored under "ses_parent", so the ETA half is empty and the joined text is the plan
  // nudge alone.
  EXPECT_EQ(AnnounceNudge(dir_.path(), "ses_parent", "native-p", ""), Plan())
      << "an announcement of the session's own gets the plan nudge";
}

TEST(Nudges, WordsAgesAndJoins) {
  // These sit on either side of the 120 minute switch to hours; the last one shows that the odd 30
  // seconds are dropped.
  EXPECT_EQ(NudgeAge(std::chrono::hours(2)), "2 hours");
  EXPECT_EQ(NudgeAge(std::chrono::minutes(119)), "119 minutes");
  EXPECT_EQ(NudgeAge(std::chrono::minutes(1) + 30 * kSecond), "1 minute");
  struct Case {
    int n;
    bool codex;
    std::vector<std::string> ids;
    std::string want;
  };
  const Duration age = std::chrono::minutes(25);
  // The Codex flag and the count being one or more select four different wordings. The last case
  // passes more helpers than ids, to bring out the "and 2 more" tail.
  const std::vector<Case> cases = {
      {1, true, {"codex-child:T"},
       "Kesh cannot see a plan for 1 Codex helper started 25 minutes ago (run codex-child:T). A "
       "plan is the list of the parts of a helper's work. Kesh cannot read a Codex helper's brief, "
       "so add the plan yourself with `kesh step --plan --for codex-child:T`."},
      {2, true, {"codex-child:A", "codex-child:B"},
       "Kesh cannot see a plan for 2 Codex helpers; the oldest started 25 minutes ago (runs "
       "codex-child:A, codex-child:B). A plan is the list of the parts of a helper's work. Kesh "
       "cannot read a Codex helper's brief, so add a plan yourself for each one with `kesh step "
       "--plan --for <run id>`."},
      {1, false, {"r1"},
       "Kesh cannot see a plan for 1 helper started in the background 25 minutes ago (run r1). A "
       "plan is the list of the parts of a helper's work. The agent that started the helper can "
       "add one with `kesh step --plan --for r1`. The helper can add its own with `kesh step "
       "--plan`. Next time, put a <kesh-plan> block in the brief (the instructions you give the "
       "helper) when you start it."},
      {5, false, {"a", "b", "c"},
       "Kesh cannot see a plan for 5 helpers started in the background; the oldest started 25 "
       "minutes ago (runs a, b, c and 2 more). A plan is the list of the parts of a helper's work. "
       "The agent that started them can add one for each with `kesh step --plan --for <run id>`. "
       "A helper can add its own with `kesh step --plan`. Next time, put a <kesh-plan> block in "
       "the brief (the instructions you give a helper) when you start it."},
  };
  for (const Case& c : cases) EXPECT_EQ(NudgeWords(c.n, c.codex, age, c.ids), c.want);
  EXPECT_EQ(JoinNudges({"", ""}), "");
  EXPECT_EQ(JoinNudges({"", "a"}), "a");
  // An empty text leaves no blank line behind, because the separator is added only before a text
  // that is kept.
  EXPECT_EQ(JoinNudges({"a", "", "b"}), "a\nb");
}

TEST(Nudges, TheETANudge) {
  // Only the zone needs fixing, as ETANudge takes the time as an argument. The zone decides how
  // 08:53:20 UTC is shown in the text.
  NudgeClockForTests().zone = [] { return TimeZone::UTC(); };
  auto snap_with = [](outputs::StepRecord r) {
    auto st = std::make_shared<outputs::State>();
    st->Steps.emplace();
    (*st->Steps)["ses_1"] = std::make_shared<outputs::StepRecord>(std::move(r));
    return st;
  };
  outputs::StepRecord step;
  step.Text = "tracing the convoy";
  step.At = kNow;
  step.Since = kNow;
  struct Case {
    const char* name;
    // Having no record differs from having one with a zero time: the first leads to a reminder,
    // the second does not.
    std::optional<outputs::ETARecord> eta;
    Duration after;
    std::string want;
  };
  // The limit for a missing ETA is exclusive: silent at 2 minutes, due one second later. In the
  // "past" case the ETA is 08:54:20 and the check runs at 08:58:20, so the text names 08:54. The
  // withdrawn case stays silent even after 3 hours.
  const std::vector<Case> cases = {
      {"missing, 2 minutes in", std::nullopt, 2 * std::chrono::minutes(1), ""},
      {"missing, just after 2 minutes", std::nullopt, 2 * std::chrono::minutes(1) + kSecond,
       "Kesh: you said you are on 'tracing the convoy' at 08:53 with no ETA. Say by when with "
       "`kesh step --eta HH:MM`."},
      {"past", outputs::ETARecord{kNow + 60 * kSecond, kNow, {}, "stated", ""},
       std::chrono::minutes(5),
       "Kesh: the ETA you gave for this step (08:54) has passed. Give a new one with `kesh step "
       "--eta HH:MM` (or the step tool's `eta`) — or say what you are on now."},
      {"ahead", outputs::ETARecord{kNow + std::chrono::hours(1), kNow, {}, "stated", ""},
       std::chrono::minutes(5), ""},
      {"withdrawn: the zero instant", outputs::ETARecord{Time{}, kNow, {}, "stated", ""},
       std::chrono::hours(3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the ETA of one case does not carry over to the next.
    outputs::StepRecord r = step;
    r.ETA = c.eta;
    auto snap = snap_with(r);
    EXPECT_EQ(ETANudge(snap.get(), "ses_1", kNow + c.after), c.want);
  }
  auto snap = snap_with(step);
  // The same step would be overdue for an ETA after an hour, so the silence comes from the key not
  // matching.
  EXPECT_EQ(ETANudge(snap.get(), "ses_other", kNow + std::chrono::hours(1)), "");
  NudgeClockForTests() = {};
}

}  // namespace
}  // namespace kesh::selfreport
