// Plan rows: the sentence helpers on small views, and whole rows of plans
// read back through the plan store from a real work.db.
#include "planview/plan_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::planview {
namespace {

using work::testdata::PlanStart;

// An empty title becomes "Step " plus the key, so key a gives "Step a". The ID carries the plan
// prefix P-1/, which is the form the waiting entries use to name a step, so views built from these
// steps need the plan ID P-1.
work::StepView rowStep(const std::string& key, const std::string& kind, const std::string& title = "") {
  work::StepView s;
  s.Step.Key = key;
  s.Step.Kind = kind;
  s.Step.Title = title.empty() ? "Step " + key : title;
  s.ID = "P-1/" + key;
  return s;
}

TEST(PlanWords, DaysCountsAndProgress) {
  const TimeZone utc = TimeZone::UTC();
  EXPECT_EQ(planDay(FromCivil(2026, 3, 4, 12), utc), "4 Mar");
  EXPECT_EQ(planDay(FromCivil(2026, 12, 17, 0), utc), "17 Dec");
  if (auto tokyo = TimeZone::Load("Asia/Tokyo")) {
    // 20:00 UTC on 4 March is 05:00 on 5 March in Tokyo, nine hours ahead, so the day must be
    // taken after the shift into the zone. A machine that cannot load the zone skips this check.
    EXPECT_EQ(planDay(FromCivil(2026, 3, 4, 20), *tokyo), "5 Mar");
  }

  // Words run out after nine: 10 is written in digits, and so is a negative count. Zero is "No",
  // so that it can open a sentence.
  const std::vector<std::pair<int64_t, std::string>> words = {{0, "No"}, {1, "One"}, {9, "Nine"}, {10, "10"},
                                                              {12, "12"}, {-1, "-1"}};
  for (const auto& [n, want] : words) EXPECT_EQ(planCountWord(n), want) << n;

  // The six buckets add up to 11 of the 12 steps. The twelfth is the paused one, which has no
  // field in the counts and so goes in as its own argument.
  wire::PlanCounts c{.done = 3, .failed = 1, .waits_mirel = 1, .in_hand = 2, .ready = 1, .not_yet = 3, .total = 12};
  EXPECT_EQ(planProgress(c, 1),
            "3 of 12 done · 1 failed · 1 waits on Mirel · 2 in hand · 1 paused · 1 ready · 3 not yet");
  // Empty buckets drop out of the line, but the done part stays even at zero.
  EXPECT_EQ(planProgress(wire::PlanCounts{.total = 2}, 0), "0 of 2 done");

  EXPECT_EQ(planWhere(planMilestones{.reached = "Alpha", .next = "Beta", .needs = "needs T-4"}),
            "Alpha reached · next: Beta — needs T-4");
  // With nothing reached and no need known, the separators go along with the parts they would
  // join.
  EXPECT_EQ(planWhere(planMilestones{.next = "Beta"}), "next: Beta");
  EXPECT_EQ(planWhere(planMilestones{}), "");
}

TEST(PlanWords, StoppedStepsCountAsFailedAndPausedInNoBucket) {
  work::PlanView v;
  v.Total = 4;
  // The view holds no steps, so the standings come from this map alone. Steps a and b make failed
  // 2, the unknown word of d falls to not yet, and c shows up only in Paused: 2 + 1 + 1 is the
  // total of 4.
  const StepKinds kinds{{"a", "stopped"}, {"b", "failed"}, {"c", "paused"}, {"d", "whatever"}};
  const planTally t = planTallyOf(kinds, v);
  EXPECT_EQ(t.counts.failed, 2);
  EXPECT_EQ(t.counts.not_yet, 1);
  EXPECT_EQ(t.Paused, 1);
  EXPECT_EQ(planCounts(kinds, v), t.counts);
  EXPECT_EQ(t.counts.total, 4);
}

TEST(PlanWords, LeadAndIdleSentences) {
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.State = "in_motion";
  work::StepView a = rowStep("a", "gate", "A");
  work::StepView b = rowStep("b", "gate", "B");
  work::StepView p = rowStep("p", "task", "Pause me");
  p.Step.TaskID = "T-3";
  // The state text ends in its own full stop, and the paused sentence is expected to close with
  // just that one.
  p.State = "paused until the owner says.";
  v.Steps = {a, b, p};
  // This map stays the same for each case below, even where the expected sentence is a bare
  // "Idle." What waits is therefore taken from the waiting list and the paused count from the
  // tally, not from these words.
  const StepKinds kinds{{"a", "waiting_on_you"}, {"b", "waiting_on_you"}, {"p", "paused"}};

  struct Case {
    std::string name;
    std::vector<wire::PlanWaiting> waiting;
    planTally tally;
    bool mirelWaits = false, amends = false;
    std::string owed;
    std::string lead, idle;
  };
  // Step b comes before a here, yet the sentence must read "A; B.", so the order of this list must
  // not leak into the words.
  const std::vector<wire::PlanWaiting> two = {{.step = "P-1/b", .kind = "gate"}, {.step = "P-1/a", .kind = "gate"}};
  // The idle cases also fix which reason wins when several hold: an owed merge comes before Mirel
  // waiting, that before Mirel amending, and that before a paused step. A lead sentence works
  // differently and adds the merge, Mirel and the pause one after another.
  const std::vector<Case> cases = {
      {"two waiting", two, {}, false, false, "", "Two things wait on you: A; B.", ""},
      {"two waiting, a merge and mirel", two, {}, true, false, "#12",
       "Two things wait on you: A; B. Your merge of #12 to main waits too. Mirel is waiting on you too.", ""},
      {"in hand and nothing waits", {}, {.counts = {.in_hand = 12}}, false, false, "",
       "12 steps are in hand. Nothing waits on you.", ""},
      {"one in hand, a merge, one paused", {}, {.counts = {.in_hand = 1}, .Paused = 1}, false, false, "#9",
       "One step is in hand. Your merge of #9 to main waits. One step is paused.", ""},
      {"one in hand, mirel waits", {}, {.counts = {.in_hand = 1}}, true, false, "",
       "One step is in hand. Mirel is waiting on you.", ""},
      {"idle on a merge", {}, {}, true, true, "#9", "",
       "Idle. Your merge of #9 to main waits. The coordinator then starts hollin."},
      {"idle, mirel waits", {}, {}, true, true, "", "", "Idle. Mirel is waiting on you."},
      {"idle, mirel amends", {}, {.Paused = 1}, false, true, "", "", "Idle. Mirel is amending this plan."},
      {"idle, one paused", {}, {.Paused = 1}, false, false, "", "",
       "One step is paused: T-3 — paused until the owner says."},
      {"idle", {}, {}, false, false, "", "", "Idle."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The facts only borrow the map, the waiting list and the tally, which live in this test's own
    // variables for the whole call. The end time and the zone stay unset, since no case here has
    // an ended plan.
    leadFacts f{.kinds = &kinds,
                .waiting = &c.waiting,
                .amends = c.amends,
                .mirelWaits = c.mirelWaits,
                .tally = &c.tally,
                .owedMerge = c.owed};
    const auto [lead, idle] = planLeadAndIdle(v, f);
    EXPECT_EQ(lead, c.lead);
    EXPECT_EQ(idle, c.idle);
  }
  // The number comes from the argument and the names from the map. Two are claimed but only p is
  // marked paused, so one is named; with an empty map the sentence stops after the count.
  EXPECT_EQ(planPausedSentence(kinds, 2, v), "Two steps are paused: T-3 — paused until the owner says.");
  EXPECT_EQ(planPausedSentence(StepKinds{}, 2, v), "Two steps are paused.");
}

class PlanRows : public work::testdata::PlanFixture {
 protected:
  // The lease is dropped before the store is read, and a test may still write more rows
  // afterwards, as the one with P-3 does. A failed read is recorded and yields an empty view, so
  // the test goes on to its own checks instead of reading a value that is not there.
  work::PlanView View(const std::string& id) {
    lease.reset();
    Result<work::PlanView> v = store->Capabilities().plans->GetPlan(Context::Background(), id);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : work::PlanView{};
  }
  wire::PlanRow Row(const std::string& id, planRowArgs a = {}) { return planRowWith(View(id), a); }
};

TEST_F(PlanRows, EveryStepEndedIsDone) {
  // The stored state stays in_motion; "done" has to be worked out from the two completed tasks.
  Plan("P-1", "in_motion", PlanStart() - 200 * 24 * kHour);
  Task("T-1", "completed", work::testdata::kPlanRepo, "builder", FromCivil(2026, 3, 3, 10));
  Task("T-2", "completed", work::testdata::kPlanRepo, "builder", FromCivil(2026, 3, 4, 10));
  Step("P-1", "a", "task", 1, "task_id = 'T-1'");
  Step("P-1", "b", "task", 2, "task_id = 'T-2'");
  // A running coordinator is handed in on purpose: a done plan must come out without a coordinator
  // line.
  coordinatorRun run;
  run.session = "ses_c";
  run.state = "running";
  const wire::PlanRow row = Row("P-1", planRowArgs{.run = &run});
  EXPECT_EQ(row.state, "done");
  // The plan ends with its last step: of 3 March and 4 March at 10:00, the later one counts.
  EXPECT_EQ(row.ended_at, FromCivil(2026, 3, 4, 10));
  EXPECT_EQ(row.state_line, "done 4 Mar");
  EXPECT_EQ(row.lead, "Done on 4 Mar. Every step ended.");
  EXPECT_EQ(row.idle, "");
  EXPECT_FALSE(row.coordinator);
  EXPECT_TRUE(row.derived);
  // Hashing the finished row, with its hash already filled in, gives the same value, so the hash
  // must not cover its own field.
  EXPECT_EQ(row.hash, planRowHash(row));
  EXPECT_EQ(row.hash.size(), 64u);
}

TEST_F(PlanRows, ANeverStartedPlanReplaced) {
  // No start time but an end time: this is what makes the row say "never started".
  Plan("P-6", "stopped", std::nullopt, PlanStart() + kHour);
  Run("UPDATE plans SET stop_reason = '  superseded  ' WHERE id = 'P-6'");
  Plan("P-7", "draft");
  // The link is stored on P-7 alone, and the row of P-6 has to find its successor from the other
  // side.
  Run("UPDATE plans SET replaces = 'P-6', title = 'Better shop' WHERE id = 'P-7'");
  const wire::PlanRow row = Row("P-6");
  EXPECT_EQ(row.state, "stopped");
  EXPECT_TRUE(row.state_line.ends_with(" · never started")) << row.state_line;
  EXPECT_TRUE(row.never_started);
  EXPECT_EQ(row.stop_words, "superseded");
  ASSERT_TRUE(row.replaced_by);
  EXPECT_EQ(row.replaced_by->line, "Replaced by P-7 · Better shop");
  EXPECT_FALSE(row.counts);
  const wire::PlanRow by = Row("P-7");
  ASSERT_TRUE(by.replaces);
  EXPECT_EQ(by.replaces->line, "replaces P-6 · stopped before it started");
}

TEST_F(PlanRows, ProgressWithAFoldedStep) {
  Plan("P-1", "in_motion", PlanStart());
  for (int i = 1; i <= 3; ++i) {
    const std::string t = "T-" + std::to_string(i);
    Task(t, "completed");
    Step("P-1", "d" + std::to_string(i), "task", i, "task_id = '" + t + "'");
  }
  Task("T-4", "folded");
  Step("P-1", "f", "task", 4, "task_id = 'T-4'");
  Task("T-5", "blocked");
  Step("P-1", "n1", "task", 5, "task_id = 'T-5'");
  Step("P-1", "n2", "task", 6);
  Step("P-1", "n3", "task", 7);
  // The chain runs f, n1, n2, n3. The folded f has not ended as done, so the three behind it count
  // as not yet, and 3 + 1 + 3 makes the 7.
  Edge("P-1", "n1", "f");
  Edge("P-1", "n2", "n1");
  Edge("P-1", "n3", "n2");
  const wire::PlanRow row = Row("P-1");
  ASSERT_TRUE(row.counts);
  EXPECT_EQ(row.progress, "3 of 7 done · 1 waits on Mirel · 3 not yet");
  EXPECT_EQ(row.counts->waits_mirel, 1);
  EXPECT_EQ(row.counts->total, 7);
}

TEST_F(PlanRows, TwelveInHandAndFiveEndsSinceALook) {
  Plan("P-1", "in_motion", PlanStart());
  for (int i = 1; i <= 12; ++i) {
    const std::string t = "T-" + std::to_string(i);
    Task(t, "active");
    Step("P-1", "h" + std::to_string(i), "task", i, "task_id = '" + t + "'");
  }
  for (int i = 1; i <= 5; ++i) {
    const std::string t = "T-" + std::to_string(20 + i);
    Task(t, "completed", work::testdata::kPlanRepo, "builder", PlanStart() + i * kHour);
    Step("P-1", "e" + std::to_string(i), "task", 12 + i, "task_id = '" + t + "'");
  }
  // The look falls half an hour after the start and the first end one hour after it, so all five
  // ends are new. The line names three and counts the other two, while the list of steps keeps all
  // five.
  const wire::PlanRow row = Row("P-1", planRowArgs{.look = PlanStart() + 30 * kMinute});
  EXPECT_TRUE(row.lead.starts_with("12 steps are in hand.")) << row.lead;
  ASSERT_TRUE(row.since_looked);
  EXPECT_EQ(row.since_looked->line, "Since you looked: Step e1 done · Step e2 done · Step e3 done · and 2 more");
  EXPECT_EQ(row.since_looked->steps.size(), 5u);
  // A look after every end: nothing since, and no look: nothing at all.
  EXPECT_FALSE(Row("P-1", planRowArgs{.look = PlanStart() + 6 * kHour}).since_looked);
  EXPECT_FALSE(Row("P-1").since_looked);
}

TEST_F(PlanRows, ADraftCarriesOnlyItsHead) {
  Plan("P-2", "draft");
  // An active task is added so that the empty fields below come from the plan being a draft, not
  // from a lack of work.
  Task("T-1", "active");
  Step("P-2", "a", "task", 1, "task_id = 'T-1'");
  const wire::PlanRow row = Row("P-2");
  EXPECT_EQ(row.state, "draft");
  EXPECT_EQ(row.state_line, "draft");
  EXPECT_FALSE(row.counts);
  EXPECT_EQ(row.lead, "");
  EXPECT_EQ(row.idle, "");
  EXPECT_EQ(row.progress, "");
  EXPECT_FALSE(row.derived);
  EXPECT_EQ(row.hash, planRowHash(row));
}

TEST_F(PlanRows, TheCoordinatorLineOfAPlanInMotion) {
  Plan("P-1", "in_motion", PlanStart());
  Task("T-1", "active");
  Step("P-1", "a", "task", 1, "task_id = 'T-1'");
  coordinatorRun run;
  run.session = "ses_c";
  run.state = "running";
  // The opening words up to the dash are replaced by "waiting:", and only the reason after the
  // dash reaches the line.
  run.said = "NOTHING BEING BUILT — the lane is busy";
  const wire::PlanRow row = Row("P-1", planRowArgs{.run = &run});
  ASSERT_TRUE(row.coordinator);
  EXPECT_EQ(row.coordinator->line, "run by the coordinator · waiting: the lane is busy");
  EXPECT_EQ(row.coordinator->session, "ses_c");
  EXPECT_EQ(row.state_line, "in motion since 4 Jun");
  // The stopped plan's since-looked steps are written as a list even when empty.
  Plan("P-3", "stopped", PlanStart(), PlanStart() + 2 * kHour);
  const wire::PlanRow stopped = Row("P-3", planRowArgs{.look = PlanStart()});
  ASSERT_TRUE(stopped.since_looked);
  EXPECT_EQ(stopped.since_looked->line, "Since you looked: stopped 4 Jun.");
  // The encoded text is checked because an empty list and a left-out one look the same in the
  // struct.
  Result<std::string> js = json::Encode(stopped);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find(R"("steps":[])"), std::string::npos) << *js;
}

}  // namespace
}  // namespace kesh::planview
