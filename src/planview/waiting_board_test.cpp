// What waits on the owner in a plan, the gate asks, and who is working.
#include "planview/waiting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "planview/row_hash.h"

namespace kesh::planview {
namespace {

Time WaitT0() { return FromCivil(2026, 9, 2, 9, 0, 0); }

work::StepView WaitStep(std::string key, std::string kind, std::string title) {
  work::StepView s;
  s.Step.Plan = "P-3";
  s.Step.Key = std::move(key);
  s.Step.Kind = std::move(kind);
  s.Step.Title = std::move(title);
  s.ID = "P-3/" + s.Step.Key;
  return s;
}

std::shared_ptr<const work::HumanRequest> Asked(int64_t id, std::string words, std::string by,
                                                bool answered = false) {
  auto q = std::make_shared<work::HumanRequest>();
  q->ID = id;
  q->Question = std::move(words);
  q->AskedBySession = std::move(by);
  q->AskedAt = WaitT0();
  if (answered) q->AnsweredAt = WaitT0() + kMinute;
  return q;
}

std::vector<std::string> Summaries(const std::vector<wire::PlanWaiting>& ws) {
  std::vector<std::string> out;
  for (const wire::PlanWaiting& w : ws) {
    std::string line = w.kind + " " + w.step;
    if (!w.command.empty()) line += " [" + w.command + "]";
    if (!w.asked_by_session.empty()) line += " by " + w.asked_by_session;
    if (w.question) line += " q=" + w.question->id;
    if (!w.task.empty()) line += " task=" + w.task;
    if (!w.expected.empty()) line += " expects " + w.expected;
    out.push_back(line);
  }
  return out;
}

work::PlanView InMotion() {
  work::PlanView v;
  v.Plan.ID = "P-3";
  v.Plan.State = "in_motion";
  v.Derived = true;
  work::StepView open_gate = WaitStep("design", "gate", "Approve the design");
  open_gate.Question = Asked(7, "Is the  design  right?", "ses_pm");
  work::StepView answered = WaitStep("old", "gate", "Old gate");
  answered.Question = Asked(8, "done?", "ses_pm", true);
  work::StepView ended_launch = WaitStep("go", "launch", "Start");
  ended_launch.Ended = true;
  ended_launch.Question = Asked(9, "Which branch?", "an unbound session");
  work::StepView laned = WaitStep("run", "launch", "Run it");
  laned.Ready = true;
  laned.ReadySince = WaitT0();
  laned.Step.Lane = " hollin ";
  work::StepView bare = WaitStep("bare", "launch", "Bare");
  bare.Ready = true;
  work::StepView hand = WaitStep("hand", "handoff", "Give the keys");
  hand.Ready = true;
  hand.Step.Expected = "the API keys";
  work::StepView task = WaitStep("t", "task", "Decide");
  auto t = std::make_shared<work::Task>();
  t->ID = "T-12";
  t->State = "waiting_for_human";
  task.Task = t;
  v.Steps = {open_gate, answered, ended_launch, laned, bare, hand, task};
  return v;
}

TEST(PlanWaiting, WhatWaitsOnTheOwner) {
  work::PlanView v = InMotion();
  EXPECT_EQ(Summaries(planWaiting(false, v)),
            (std::vector<std::string>{"gate P-3/design by ses_pm q=q-7", "launch P-3/go q=q-9",
                                      "launch P-3/run [kesh run hollin]", "launch P-3/bare",
                                      "handoff P-3/hand expects the API keys", "task P-3/t task=T-12"}));
  // A running coordinator starts laned launches itself.
  EXPECT_EQ(Summaries(planWaiting(true, v)),
            (std::vector<std::string>{"gate P-3/design by ses_pm q=q-7", "launch P-3/go q=q-9", "launch P-3/bare",
                                      "handoff P-3/hand expects the API keys", "task P-3/t task=T-12"}));
  std::optional<wire::Question> q = stepQuestion(v.Steps[0]);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->step, "P-3/design");
  EXPECT_EQ(q->kind, "words");
  EXPECT_EQ(q->task, "");
  EXPECT_EQ(q->age_s, 0);
}

TEST(PlanWaiting, ADraftWaitsOnNothingButItsOwnWalkSeesTheGate) {
  work::PlanView draft = InMotion();
  draft.Plan.State = "draft";
  EXPECT_TRUE(planWaiting(false, draft).empty());
  work::HumanRequest gate;
  gate.ID = 3;
  gate.Question = "Set it in motion?";
  draft.DraftGate = gate;
  std::vector<std::string> seen;
  planGateWalk(
      true, [&](const work::HumanRequest& q, const work::StepView& s) { seen.push_back(s.ID + " " + q.Question); },
      nullptr, draft);
  EXPECT_EQ(seen, (std::vector<std::string>{"P-3/set-in-motion Set it in motion?",
                                            "P-3/design Is the  design  right?"}));
}

TEST(GateAsks, AccountingForQuestions) {
  gateAsks asks = countedGateAsks({InMotion()});
  EXPECT_TRUE(asks.accounts("ses_pm", "is the design RIGHT?"));
  EXPECT_FALSE(asks.accounts("ses_pm", "something else"));
  EXPECT_FALSE(asks.bySession.contains(""));  // the unbound asker is not counted
  EXPECT_FALSE(asks.accounts("ses_nobody", ""));

  wire::Explorations ex;
  ex.explorations.emplace();
  wire::ExplorationRow row;
  row.waiting_on = wire::ExplorationWaiting{.asked_by = "ses_explorer"};
  ex.explorations->push_back(row);
  wire::ExplorationRow kesh_asked;
  kesh_asked.waiting_on = wire::ExplorationWaiting{.asked_by = "kesh"};
  ex.explorations->push_back(kesh_asked);
  std::optional<gateAsks> from_topics = planAskers(nullptr, &ex);
  ASSERT_TRUE(from_topics);
  EXPECT_TRUE(from_topics->accounts("ses_explorer", "any words at all"));
  EXPECT_FALSE(from_topics->bySession.contains("kesh"));
  EXPECT_FALSE(planAskers(nullptr, nullptr));
}

TEST(PlanWorking, EntriesAndTheLine) {
  wire::Work work;
  wire::WorkAgent a;
  a.agent = "hollin";
  wire::WorkTask t;
  t.id = "T-1";
  t.state = "active";
  t.attempts = {{.n = 1, .session = "ses_old", .opened = WaitT0(), .closed = WaitT0() + kMinute},
                {.n = 2, .session = "ses_now", .opened = WaitT0() + kHour}};
  a.tasks = {t};
  work.agents = {a};
  work::WorkingRun run;
  run.Session = "ses_now";
  run.Line = "writing tests";
  run.Part = "part 2 of 3";
  run.ETA = work::WorkingETA{.state = "standing", .at = WaitT0() + 2 * kHour};
  workingIndex idx = newWorkingIndex(&work, {{"T-1", run}});

  work::PlanView v;
  work::StepView s = WaitStep("t", "task", "Tests");
  auto task = std::make_shared<work::Task>();
  task->ID = "T-1";
  task->State = "active";
  s.Task = task;
  work::StepView other = s;
  other.ID = "P-3/u";
  v.Steps = {s, other};
  std::vector<wire::PlanWorking> ws = idx.working(v);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].agent, "hollin");
  EXPECT_EQ(ws[0].session, "ses_now");
  EXPECT_EQ(ws[0].since, WaitT0() + kHour);
  EXPECT_EQ(ws[0].first_since, WaitT0());
  EXPECT_EQ(ws[0].part, "part 2 of 3");
  ASSERT_TRUE(ws[0].eta);
  EXPECT_EQ(ws[0].eta->at, WaitT0() + 2 * kHour);
  EXPECT_EQ(workingLine(ws), "1 agent working now");
  EXPECT_EQ(workingLine({}), "Nobody is working on this plan right now.");
  EXPECT_EQ(laneOrAgent("  ", " hollin "), "hollin");

  // A run that ended works on nothing.
  run.EndedAt = WaitT0() + 3 * kHour;
  EXPECT_TRUE(newWorkingIndex(&work, {{"T-1", run}}).working(v).empty());
}

TEST(PlanRowHash, PinnedForOneRow) {
  wire::PlanRow r;
  r.id = "P-1";
  r.title = "Ship the board";
  r.state = "in_motion";
  EXPECT_EQ(planRowHash(r), "4270cc5272046607bcf283c9f2ecd54b82b43735ec6a850fad5f22f7b67b1aa0");
}

}  // namespace
}  // namespace kesh::planview
