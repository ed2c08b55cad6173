// The plans topic: its notes, rows in the store's order, and the folds of
// scopes with many plans, worded against today.
#include "planview/plans_topic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "work/plans/plan_words.h"

namespace kesh::planview {
namespace {

const std::string kTopicRepo = "remote:github.com/acme/shop";

work::PlanView topicPlan(int n, Time changed, const std::string& state = "in_motion") {
  work::PlanView v;
  v.Plan.ID = "P-" + std::to_string(n);
  v.Plan.Title = "Plan " + std::to_string(n);
  v.Plan.State = state;
  v.Plan.Repository = kTopicRepo;
  v.Plan.CreatedAt = changed;
  v.Plan.UpdatedAt = changed;
  return v;
}

class PlansTopic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
    in.read = true;
    in.views = &views;
    in.loc = &utc;
    in.today = today;
    in.places = {planScope{"all", [](std::string_view) { return true; }},
                 planScope{"shop", [](std::string_view r) { return r == kTopicRepo; }},
                 planScope{"other", [](std::string_view r) { return r == "remote:github.com/acme/other"; }}};
  }
  const TimeZone utc = TimeZone::UTC();
  const Time today = FromCivil(2026, 3, 10);
  const Time now = today + 9 * kHour;
  std::vector<work::PlanView> views;
  plansInputs in;
};

TEST_F(PlansTopic, NotesBeforeAndInsteadOfPlans) {
  plansInputs none;
  auto [p, held] = plansBuild(none);
  EXPECT_FALSE(held);
  EXPECT_EQ(*json::Encode(p), R"({"note":"the plans have not been read yet."})");
  in.note = "the work service is unavailable on this machine — no plans are shown.";
  EXPECT_EQ(plansBuild(in).first.note, in.note);
  EXPECT_FALSE(plansBuild(in).first.plans);
  in.note.clear();
  auto [empty, h2] = plansBuild(in);
  EXPECT_EQ(*json::Encode(empty), R"({"note":"","plans":[]})");
}

TEST_F(PlansTopic, EightChangedTodayFoldThreeAndFlipAtMidnight) {
  for (int n = 8; n >= 1; --n) views.push_back(topicPlan(n, today + n * kMinute));
  const auto [plans, flip] = plansClock(in, now, [](Time t) { return StartOfUTCDay(t) + 24 * kHour; });
  ASSERT_TRUE(plans.plans);
  std::vector<std::string> ids;
  for (const auto& r : *plans.plans) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"P-8", "P-7", "P-6", "P-5", "P-4", "P-3", "P-2", "P-1"}));
  ASSERT_TRUE(plans.folds);
  ASSERT_EQ(plans.folds->size(), 2u);  // the scope of another repository holds none
  for (const wire::PlanScopeFold& f : *plans.folds) {
    EXPECT_EQ(f.shown, (std::vector<std::string>{"P-8", "P-7", "P-6", "P-5", "P-4"}));
    EXPECT_EQ(f.more.count, 3);
    EXPECT_EQ(f.more.sentence, "3 more of your plans");
    EXPECT_EQ(f.more.detail, "3 in motion");
    EXPECT_EQ(f.more.fold, "Show the 5 most recent");
  }
  EXPECT_EQ((*plans.folds)[0].scope, "all");
  EXPECT_EQ(flip, today + 24 * kHour);

  // The three folded ones last changed on 3 March.
  for (int i = 5; i < 8; ++i) views[i].Plan.UpdatedAt = FromCivil(2026, 3, 3, 18);
  const auto [older, noFlip] = plansClock(in, now, [](Time t) { return t + kHour; });
  EXPECT_EQ((*older.folds)[0].more.detail, "changed before 4 Mar · 3 in motion");
  EXPECT_EQ(noFlip, Time{});
}

TEST_F(PlansTopic, FiveRowsNeverFold) {
  for (int n = 5; n >= 1; --n) views.push_back(topicPlan(n, today - 30 * 24 * kHour));
  EXPECT_FALSE(plansBuild(in).first.folds);
}

TEST_F(PlansTopic, WhatStaysShownAndWhatRidesUnderItsReplacement) {
  std::vector<wire::PlanRow> rows;
  std::vector<Time> changes;
  for (int n = 9; n >= 1; --n) {
    wire::PlanRow r;
    r.id = "P-" + std::to_string(n);
    r.state = "in_motion";
    rows.push_back(r);
    changes.push_back(today + n * kMinute);
  }
  rows[6].waiting_on = {wire::PlanWaiting{.step = "P-3/a"}};  // P-3
  rows[7].owed_merge = "#12";                                 // P-2
  // P-1 never started and was replaced by P-9, which is listed.
  rows[8].state = "stopped";
  rows[8].never_started = true;
  rows[8].replaced_by = wire::PlanLink{.id = "P-9"};
  const std::map<std::string, bool, std::less<>> waits{{"P-4", true}};
  std::vector<size_t> all(rows.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  planFoldResult r = planFold(all, rows, changes, waits, utc, today);
  EXPECT_FALSE(r.fold) << "nothing is left to fold";
  EXPECT_TRUE(r.shown.empty());

  // P-4 no longer waits: it folds; P-1 stays out of both lists.
  r = planFold(all, rows, changes, {}, utc, today);
  ASSERT_TRUE(r.fold);
  EXPECT_EQ(r.fold->count, 1);
  EXPECT_TRUE(r.held);
  EXPECT_EQ(r.shown, (std::vector<std::string>{"P-9", "P-8", "P-7", "P-6", "P-5", "P-3", "P-2"}));

  // A never-started replacement itself replaced by a listed plan: in again.
  rows[0].never_started = true;
  rows[0].replaced_by = wire::PlanLink{.id = "P-8"};
  const std::vector<size_t> kept = foldable(all, rows);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), size_t{8}), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), size_t{0}), 0);
  // A cycle of links ends.
  rows[1].never_started = true;
  rows[1].replaced_by = wire::PlanLink{.id = "P-9"};
  EXPECT_LE(foldable(all, rows).size(), rows.size());
}

TEST_F(PlansTopic, HashesHoldAcrossBuildsAndAnETAAlone) {
  for (int n = 3; n >= 1; --n) views.push_back(topicPlan(n, today));
  for (auto& v : views) {
    v.Derived = true;
    work::StepView s;
    s.Step.Key = "a";
    s.Step.Kind = "task";
    s.Step.TaskID = "T-" + v.Plan.ID.substr(2);
    s.ID = v.Plan.ID + "/a";
    auto t = std::make_shared<work::Task>();
    t->ID = s.Step.TaskID;
    t->State = "active";
    s.Task = t;
    v.Steps = {s};
    v.Total = 1;
  }
  wire::Work work;
  wire::WorkAgent agent;
  agent.agent = "builder";
  wire::WorkTask task;
  task.id = "T-1";
  task.state = "active";
  agent.tasks = {task};
  work.agents = {agent};
  in.work = &work;
  work::WorkingRun run;
  run.Session = "ses_b";
  run.Agent = "builder";
  run.Started = today;
  in.working = {{"T-1", run}};
  const auto first = plansBuild(in).first;
  ASSERT_EQ(first.plans->back().working.size(), 1u);
  in.working["T-1"].ETA = work::WorkingETA{.state = "stated", .at = today + kHour};
  const auto second = plansBuild(in).first;
  ASSERT_TRUE(second.plans->back().working[0].eta);
  ASSERT_EQ(first.plans->size(), second.plans->size());
  for (size_t i = 0; i < first.plans->size(); ++i) EXPECT_EQ((*first.plans)[i].hash, (*second.plans)[i].hash);
  EXPECT_EQ(plansBuild(in).first, second);
}

// The standings handed on serve every look-up a plan's live task step
// makes, here and for the plan detail of a plan the read holds without its
// steps, and the rest of the board is left behind.
TEST_F(PlansTopic, StandingsCoverEveryPlanNamedTaskAndNoOther) {
  auto taskStep = [](const std::string& plan, const std::string& key, const std::string& task,
                     const std::string& state) {
    work::StepView s;
    s.Step.Plan = plan;
    s.Step.Key = key;
    s.Step.Kind = "task";
    s.Step.TaskID = task;
    s.ID = plan + "/" + key;
    auto t = std::make_shared<work::Task>();
    t->ID = task;
    t->State = state;
    s.Task = t;
    return s;
  };
  // P-2 is in motion with its steps read; P-1 stopped, read as its row alone.
  views.push_back(topicPlan(2, today));
  views.back().Derived = true;
  views.back().Steps = {taskStep("P-2", "a", "T-1", "active"), taskStep("P-2", "b", "T-5", "ready"),
                        taskStep("P-2", "c", "T-7", "ready")};
  views.back().Steps[1].Step.RemovedAt = today;
  views.push_back(topicPlan(1, today, "stopped"));
  work::PlanView stopped = views.back();
  stopped.Derived = true;
  stopped.Steps = {taskStep("P-1", "a", "T-2", "ready")};

  wire::Work work;
  wire::WorkAgent agent;
  agent.agent = "builder";
  auto boardTask = [&](const std::string& id, const std::string& state, const std::string& word, bool marked) {
    wire::WorkTask t;
    t.id = id;
    t.state = state;
    t.standing = wire::Standing{.word = word, .line = word + " line of " + id};
    if (marked) t.plan_step = wire::DetailPlanStep{.plan = "P-x", .key = "a"};
    agent.tasks.push_back(t);
  };
  boardTask("T-1", "active", "in hand", false);  // named by the read only
  boardTask("T-2", "ready", "paused", true);    // named by the stopped plan: the board marks it
  boardTask("T-3", "ready", "ready", false);    // no plan's task
  boardTask("T-4", "ready", "ready", true);     // marked, of a plan not read
  boardTask("T-5", "ready", "ready", false);    // only a removed step names it
  agent.tasks.push_back(wire::WorkTask{.id = "T-6", .state = "ready"});  // no standing
  boardTask("T-7", "ready", "paused", false);  // named by the read only: its line shows on the row
  work.agents = {agent};
  in.work = &work;
  work::WorkingRun run;
  run.Session = "ses_b";
  run.Started = today;
  in.working = {{"T-1", run}};

  const wire::Plans p = plansBuild(in).first;
  std::vector<std::string> kept;
  for (const auto& [id, st] : p.task_standings) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"T-1", "T-2", "T-4", "T-7"}));

  // Each consumer's look-ups find what the whole board's standings give.
  std::map<std::string, wire::Standing, std::less<>> whole;
  for (const wire::WorkTask& t : agent.tasks)
    if (t.standing) whole[t.id] = *t.standing;
  auto laid = [](const work::PlanView& v) {
    std::vector<std::pair<std::string, std::optional<wire::Standing>>> out;
    for (const work::StepView& s : v.Steps) out.emplace_back(s.State, s.Standing);
    return out;
  };
  for (const work::PlanView& v : {views[0], views[1], stopped}) {
    EXPECT_EQ(laid(work::ApplyStandings(v, p.task_standings)), laid(work::ApplyStandings(v, whole))) << v.Plan.ID;
  }
  EXPECT_TRUE(work::ApplyStandings(stopped, p.task_standings).Steps[0].Standing);
  // The step in hand still finds its task on the board for its working entry.
  ASSERT_EQ(p.plans->size(), 2u);
  ASSERT_EQ(p.plans->front().working.size(), 1u);
  EXPECT_EQ(p.plans->front().working[0].agent, "builder");
  EXPECT_EQ(p.plans->front().working[0].task, "T-1");
  // T-7's standing pauses its step: the row counts it paused, not ready.
  EXPECT_EQ(p.plans->front().paused_steps, 1);
}

TEST(PlanChangedAt, TheLatestOfPlanStepAndTaskTimes) {
  work::PlanView v = topicPlan(1, FromCivil(2026, 3, 1));
  work::StepView s;
  s.Step.UpdatedAt = FromCivil(2026, 3, 2);
  s.EndedAt = FromCivil(2026, 3, 3);
  auto t = std::make_shared<work::Task>();
  t->UpdatedAt = FromCivil(2026, 3, 4);
  s.Task = t;
  v.Steps = {s};
  EXPECT_EQ(planChangedAt(v), FromCivil(2026, 3, 4));
  v.Steps[0].Step.RemovedAt = FromCivil(2026, 3, 5);
  EXPECT_EQ(planChangedAt(v), FromCivil(2026, 3, 1));
}

}  // namespace
}  // namespace kesh::planview
