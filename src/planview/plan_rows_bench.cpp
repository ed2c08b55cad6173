// What the plans build costs per build: the coordinator lines and one plan
// row for every plan of a 200-plan, 2,000-step board with 40 sessions; and
// the whole plans topic on such a board whose steps name 300 tasks; and
// one plan in full with 300 steps and 40 events.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "planview/coordinator.h"
#include "planview/plan_detail.h"
#include "planview/plan_row.h"
#include "planview/plans_topic.h"
#include "registry/ids.h"
#include "work/core/plan_derive.h"

namespace {

using namespace kesh;

// A fixed start time keeps the board the same from run to run, so that timings can be compared.
const Time kBenchT0 = FromCivil(2026, 5, 2, 9, 0);
constexpr int kPlans = 200;
constexpr int kStepsPerPlan = 10;
constexpr int kSessions = 40;

// Owns all the data of one board. The build inputs only point into it, so a board has to outlive
// the calls that are timed on it.
struct rowsBoard {
  std::vector<work::PlanView> views;
  std::map<std::string, std::vector<std::string>> claims;
  work::SlotsView slots;
  std::vector<wire::Session> sessions;
  std::vector<wire::Run> runs;
  planview::StepRecords steps;
  registry::State reg;
  std::map<std::string, int> limits;
};

// Builds the same board on each call. Eight of a plan's ten steps are tasks, so without a cap
// 1,600 steps name one. With a cap of 300, plans 1 to 37 use 296 and the first four steps of plan
// 38 take the rest.
rowsBoard makeBoard(int maxTasks = 1 << 30) {
  int filed = 0;
  rowsBoard b;
  const std::string repo = "remote:github.com/acme/shop";
  const char* states[] = {"completed", "active", "ready", "blocked", "failed", "folded"};
  for (int p = 1; p <= kPlans; ++p) {
    work::Plan plan;
    plan.ID = "P-" + std::to_string(p);
    plan.Title = "Plan " + std::to_string(p);
    // Each tenth plan is a draft, which makes 20 drafts beside 180 plans in motion.
    plan.State = p % 10 == 0 ? "draft" : "in_motion";
    plan.Repository = repo;
    plan.StartedAt = kBenchT0;
    work::planInputs in;
    std::vector<work::PlanStep> steps;
    std::map<std::string, std::vector<std::string>> edges;
    for (int s = 0; s < kStepsPerPlan; ++s) {
      work::PlanStep st;
      st.Plan = plan.ID;
      st.Key = "s" + std::to_string(s);
      st.Kind = s == kStepsPerPlan - 1 ? "milestone" : (s == 4 ? "gate" : "task");
      st.Title = "Step " + st.Key;
      st.Position = s;
      st.Lane = "builder";
      // Past the cap a step keeps its kind but names no task, so the number of steps does not
      // change with the cap.
      if (st.Kind == "task" && filed < maxTasks) {
        ++filed;
        auto t = std::make_shared<work::Task>();
        // The step index stays below 100, so the ids of two plans cannot meet: plan 3, step 2
        // gives T-302.
        t->ID = "T-" + std::to_string(p * 100 + s);
        // Adding the plan number shifts the cycle, so plans do not all open with the same state:
        // plan 1 starts with active, plan 2 with ready.
        t->State = states[(p + s) % 6];
        t->Repository = repo;
        t->Assignment = "builder";
        t->UpdatedAt = kBenchT0 + s * kMinute;
        st.TaskID = t->ID;
        in.tasks[t->ID] = t;
      }
      // The steps form one chain in which each step but the first needs the one before it.
      if (s > 0) edges[st.Key] = {"s" + std::to_string(s - 1)};
      steps.push_back(std::move(st));
    }
    // The inputs are made afresh for each plan and hold its own tasks only. Steps and edges are
    // moved in, so they cannot be used after this call.
    b.views.push_back(work::computeView(plan, std::move(steps), std::move(edges), in));
  }
  for (int i = 0; i < kSessions; ++i) {
    wire::Session s;
    s.id = "ses_" + std::to_string(100000000000 + i);
    // Coordinators and builders take turns, which gives 20 of each.
    s.agent = registry::AgentIDUnscoped(i % 2 == 0 ? "kesh-coordinator" : "builder");
    s.started_at = kBenchT0 + i * kMinute;
    s.cwd = "/w/" + std::to_string(i % 4);
    s.repositories = {wire::RowRepository{.id = repo, .relation = "started_in"}};
    b.sessions.push_back(s);
    wire::Run r;
    r.id = s.id;
    r.step_by = "stated";
    // Session 0 names P-1 and P-2, and session 39 names P-196 and P-197. These numbers end in 1,
    // 2, 6 or 7, so no session names a draft.
    r.step = "building P-" + std::to_string(i * 5 + 1) + " and P-" + std::to_string(i * 5 + 2);
    b.runs.push_back(r);
    // Each fourth session, a coordinator by its even number, also claims a plan: P-3, P-7 and so
    // on up to P-39.
    if (i % 4 == 0) b.claims["P-" + std::to_string(i + 3)].push_back(s.id.str());
    b.slots.Held.push_back(work::Slot{.ID = "slot" + std::to_string(i), .Session = s.id.str(), .Repository = repo});
    b.limits[s.cwd] = 3;
  }
  b.slots.Limit = 8;
  return b;
}

void BM_CoordinatorLinesAndPlanRows(benchmark::State& state) {
  // The board and the working index are made once, outside the loop, so that only the lines and
  // the rows are timed.
  const rowsBoard b = makeBoard();
  const TimeZone utc = TimeZone::UTC();
  const planview::workingIndex wi = planview::newWorkingIndex(nullptr, {});
  for (auto _ : state) {
    planview::coordinatorInputs in;
    in.read = planview::coordinatorRead{&b.views, "", &b.claims, true, &b.slots};
    in.sessions = &b.sessions;
    in.sessionsRead = true;
    in.runs = &b.runs;
    in.steps = &b.steps;
    in.reg = &b.reg;
    in.repoLimits = &b.limits;
    const planview::CoordinatorLines lines = planview::coordinatorLines(in);
    std::vector<wire::PlanRow> rows;
    rows.reserve(b.views.size());
    for (const work::PlanView& v : b.views) {
      auto it = lines.find(v.Plan.ID);
      planview::planRowArgs a;
      a.working = &wi;
      a.zone = &utc;
      // The look lies among the tasks' update times, which run from the start to eight minutes
      // after it, so some changes are older than the look and some newer.
      a.look = kBenchT0 + 3 * kMinute;
      // The row arguments borrow the run from the lines, which therefore have to live until the
      // last row is made. A plan without a line gets null.
      a.run = it == lines.end() ? nullptr : &it->second;
      rows.push_back(planview::planRowWith(v, a));
    }
    // Nothing reads the rows, so without this the compiler could drop the work being measured.
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CoordinatorLinesAndPlanRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Times the plans build of views beside work, as the daemon's pass runs it.
void timePlansBuild(benchmark::State& state, const std::vector<work::PlanView>& views, const wire::Work& work) {
  const TimeZone utc = TimeZone::UTC();
  // Filled once and used for each pass. It holds pointers to the views, the work and the zone,
  // which the caller and this function keep alive until the loop ends.
  planview::plansInputs in;
  in.read = true;
  in.views = &views;
  in.work = &work;
  in.loc = &utc;
  in.today = StartOfUTCDay(kBenchT0);
  in.window = kBenchT0 + 3 * kMinute;
  // One place whose test accepts any name it is given.
  in.places = {planview::planScope{"all", [](std::string_view) { return true; }}};
  for (auto _ : state) {
    auto out = planview::plansBuild(in);
    benchmark::DoNotOptimize(out);
  }
}

void BM_PlansBuild(benchmark::State& state) {
  const rowsBoard b = makeBoard(300);
  wire::Work work;
  wire::WorkAgent agent;
  agent.agent = "builder";
  for (const work::PlanView& v : b.views) {
    for (const work::StepView& s : v.Steps) {
      // Gates, milestones and steps past the cap carry no task and add nothing to the work list,
      // which ends up with 300 entries.
      if (!s.Task) continue;
      wire::WorkTask t;
      t.id = s.Task->ID;
      t.state = s.Task->State;
      agent.tasks.push_back(t);
    }
  }
  // The agent is copied into the list, so its own tasks can still be counted for the counter
  // below.
  work.agents = {agent};
  timePlansBuild(state, b.views, work);
  state.counters["tasks"] = static_cast<double>(agent.tasks.size());
}
BENCHMARK(BM_PlansBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The daemon's own case: a 2,000-task board of ten agents, each task with
// its standing line, beside the same 200 plans whose steps name 300 of the
// tasks (tasks=2000, plans=200) or beside no plans at all (plans=0), the
// board a work change most often rebuilds the plans topic for.
void BM_PlansBuildBeside2000Tasks(benchmark::State& state) {
  const bool withPlans = state.range(0) != 0;
  // An argument of 0 gives an empty board, and the loops over its views then do nothing.
  const rowsBoard b = withPlans ? makeBoard(300) : rowsBoard{};
  // Points at steps inside the board's views, so the board must not be moved or changed while this
  // map is in use.
  std::map<std::string, const work::StepView*> named;
  for (const work::PlanView& v : b.views)
    for (const work::StepView& s : v.Steps)
      if (s.Task) named[s.Task->ID] = &s;
  wire::Work work;
  work.agents.resize(10);
  for (int a = 0; a < 10; ++a) work.agents[a].agent = "agent" + std::to_string(a);
  for (int i = 0; i < 2000; ++i) {
    wire::WorkTask t;
    t.id = "T-" + std::to_string(100 + i);
    t.title = "Tidy part " + std::to_string(i) + " of the build";
    t.state = "ready";
    if (auto it = named.find(t.id); it != named.end()) {
      t.state = it->second->Task->State;
      t.plan_step = wire::DetailPlanStep{.plan = it->second->Step.Plan, .key = it->second->Step.Key};
    }
    // The word is chosen from the state, so this has to come after a named step has replaced the
    // default "ready".
    t.standing = wire::Standing{.word = t.state == "active" ? "in_hand" : "ready",
                                .line = "ready since 09:00 and waits for its agent to take it",
                                .since = kBenchT0 + i * kSecond};
    // Tasks are dealt out in turn, which leaves each of the ten agents with 200.
    work.agents[i % 10].tasks.push_back(std::move(t));
  }
  timePlansBuild(state, b.views, work);
  state.counters["plans"] = static_cast<double>(b.views.size());
}
BENCHMARK(BM_PlansBuildBeside2000Tasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_PlanDetailOf300Steps(benchmark::State& state) {
  work::Plan plan;
  plan.ID = "P-1";
  plan.Title = "Plan 1";
  plan.State = "in_motion";
  plan.Repository = "remote:github.com/acme/shop";
  plan.StartedAt = kBenchT0;
  work::planInputs in;
  std::vector<work::PlanStep> steps;
  std::map<std::string, std::vector<std::string>> edges;
  for (int s = 0; s < 300; ++s) {
    work::PlanStep st;
    st.Plan = plan.ID;
    st.Key = "s" + std::to_string(s);
    // Steps 24, 49 and so on up to 299 are milestones: 12 of them, beside 288 tasks.
    st.Kind = s % 25 == 24 ? "milestone" : "task";
    st.Title = "Step " + st.Key;
    st.Position = s;
    st.Lane = s % 3 == 0 ? "builder" : "tester";
    if (st.Kind == "task") {
      auto t = std::make_shared<work::Task>();
      t->ID = "T-" + std::to_string(s + 1);
      // Four of the first hundred steps are milestones, so this gives 96 completed tasks, 10
      // active ones and 182 ready ones.
      t->State = s < 100 ? "completed" : (s < 110 ? "active" : "ready");
      t->Assignment = st.Lane;
      t->Repository = plan.Repository;
      st.TaskID = t->ID;
      in.tasks[t->ID] = t;
    }
    if (s > 0) edges[st.Key] = {"s" + std::to_string(s - 1)};
    steps.push_back(std::move(st));
  }
  work::PlanView v = work::computeView(plan, std::move(steps), std::move(edges), in);
  // The events are added to the finished view, since the inputs above carry tasks only.
  for (int e = 0; e < 40; ++e) {
    work::PlanEvent ev;
    ev.At = kBenchT0 + e * kMinute;
    ev.Kind = "amended";
    ev.Actor = "ses_m";
    // The value is raw JSON, so the quotation marks belong to it. The words contain nothing that
    // would need escaping.
    ev.Data["words"] = json::Raw::Trusted("\"moved step " + std::to_string(e) + "\"");
    v.Events.push_back(std::move(ev));
  }
  const TimeZone utc = TimeZone::UTC();
  for (auto _ : state) {
    wire::PlanDetail d = planview::planDetailOf(v, nullptr, &utc);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PlanDetailOf300Steps)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
