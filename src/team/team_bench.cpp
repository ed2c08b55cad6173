// The team pass builds and gates one summary per team every 5 s and asks
// the sender whether it is due: a warm build (texts seen before, answered by
// the guard's memo), a cold one (every text new), and the pacing decision;
// and the plan rows with their copies, the largest of which need fitting.

#include <benchmark/benchmark.h>

#include <string>

#include "team/build.h"
#include "team/gate.h"
#include "team/mode.h"
#include "team/plans.h"
#include "team/sender.h"

namespace {

using namespace kesh;
using namespace kesh::team;

// Core has two repositories and Ops has one of them, spelled in another case, so the two builds
// filter the same inputs differently.
const Membership kBenchCore{"t-core", "Core", "member", {"github.com/acme/app", "github.com/acme/lib"}};
const Membership kBenchOps{"t-ops", "Ops", "member", {"GitHub.com/Acme/App"}};
// A fixed time keeps ages and timestamps the same from run to run.
const Time kBenchNow = FromCivil(2026, 5, 1, 12, 0, 0);

// The machine of a busy owner; salt makes every text new.
Inputs busyInputs(const std::string& salt) {
  // The result holds 20 agents, 40 tasks, 30 questions, 30 untaken issues, 20 completed tasks and
  // 20 deliverables. The salt is appended to names, titles, goals and paths, so two calls with the
  // same salt give equal inputs.
  Inputs in;
  in.person = {"ana", "Ana Lima", "ana-laptop", "v1.2.3"};
  in.capacity = "available";
  // Rows alternate between the two by i % 2: even rows belong to the app repository, odd rows to
  // lib.
  const std::string repos[] = {"github.com/acme/app", "github.com/acme/lib"};
  for (int i = 0; i < 20; ++i) {
    in.agents.push_back({.name = "agent-" + std::to_string(i) + salt, .repo = repos[i % 2],
                         .goal = "work through the parser backlog " + salt, .state = "working",
                         .capacity = "available", .last_active = kBenchNow,
                         .last_task = SummaryLastTask{"T-" + std::to_string(i), "Tidy " + salt,
                                                      "It is tidy.", "done"}});
  }
  for (int i = 0; i < 40; ++i) {
    // Every third task is ready, starting with the first: of the 40, 14 are ready and 26 active.
    InputTask t{.id = "T-" + std::to_string(100 + i), .title = "Fix the claim race " + salt,
                .summary = "Two claims no longer collide " + salt, .agent = "agent-1",
                .state = i % 3 ? "active" : "ready", .repo = repos[i % 2], .since = kBenchNow};
    // Ten paths for each of 40 tasks makes 400 paths in one set of inputs.
    for (int p = 0; p < 10; ++p) t.paths.push_back("src/work/claim" + std::to_string(p) + salt + ".cpp");
    t.refs = {{"pr", repos[i % 2], std::to_string(i), "session"}};
    in.tasks.push_back(t);
  }
  for (int i = 0; i < 30; ++i) {
    // These ids run from T-100 to T-129, so each question points at one of the first 30 tasks
    // built above.
    in.questions.push_back({.task = "T-" + std::to_string(100 + i), .agent = "agent-1",
                            .asked_at = kBenchNow, .text = "Merge now or wait for CI? " + salt,
                            .repo = repos[i % 2]});
    in.untaken_mirrored.push_back({.id = "U-" + std::to_string(i), .title = "Docs " + salt,
                                   .agent = "agent-2", .state = "ready", .repo = repos[i % 2],
                                   .since = kBenchNow, .issue_repo = repos[i % 2],
                                   .issue_number = i + 1});
  }
  for (int i = 0; i < 20; ++i) {
    in.completed.push_back({.id = "C-" + std::to_string(i), .title = "Door " + salt,
                            .summary = "The door opens.", .agent = "agent-3",
                            .completed_at = kBenchNow,
                            .urls = {"https://github.com/acme/app/pull/" + std::to_string(i)},
                            .repo = repos[i % 2]});
    in.deliverables.push_back({.kind = "doc", .title = "Design " + salt,
                               .ref = "docs/design" + std::to_string(i) + ".md", .agent = "agent-3",
                               .at = kBenchNow, .addressee = "team", .repo = repos[i % 2]});
  }
  return in;
}

void BM_BuildWarm(benchmark::State& state) {
  // Built once, outside the timed loop, so that each pass after the first gives Build the same
  // texts again.
  const Inputs in = busyInputs("");
  for (auto _ : state) {
    // One iteration builds both teams, so the reported time is for the pair and not for a single
    // summary.
    for (const Membership* m : {&kBenchCore, &kBenchOps}) {
      Result<Summary> s = Build(*m, in, kBenchNow);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetLabel("two teams");
}
BENCHMARK(BM_BuildWarm)->Unit(benchmark::kMillisecond);

void BM_BuildCold(benchmark::State& state) {
  int64_t round = 0;
  for (auto _ : state) {
    // Making the inputs is string work that would otherwise count towards the build, so the clock
    // stops for it. The round number gives the salts " r0", " r1" and so on, which makes the texts
    // differ from one iteration to the next.
    state.PauseTiming();
    const Inputs in = busyInputs(" r" + std::to_string(round++));
    state.ResumeTiming();
    for (const Membership* m : {&kBenchCore, &kBenchOps}) {
      Result<Summary> s = Build(*m, in, kBenchNow);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetLabel("two teams, every text new");
}
BENCHMARK(BM_BuildCold)->Unit(benchmark::kMillisecond);

void BM_Due(benchmark::State& state) {
  const Summary s = Build(kBenchCore, busyInputs(""), kBenchNow).value();
  Sender sender;
  // Records the very summary that is asked about below, at the same time. The loop therefore
  // measures the decision for an unchanged summary with no time elapsed since it was sent.
  sender.Sent("t-core", s, "", kBenchNow);
  for (auto _ : state) {
    dueDecision d = sender.Due("t-core", s, kModeTeam, true, kBenchNow);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Due)->Unit(benchmark::kMicrosecond);

// Eight plans of 120 steps whose copies are over the size cap, so every
// copy goes through the fit.
std::vector<InputPlan> bigPlans() {
  std::vector<InputPlan> plans;
  for (int p = 0; p < 8; ++p) {
    InputPlan plan{.id = "P-" + std::to_string(p + 1), .title = "Ship the door",
                   .repo = "github.com/acme/app", .state = "in_motion",
                   .changed_at = kBenchNow, .goal = "Ship it"};
    for (int i = 0; i < 120; ++i) {
      // Each step carries 1990 bytes of brief and 290 of asks, so 120 steps come to 273,600 bytes
      // per plan before keys and titles are counted. Kinds alternate, giving 60 tasks and 60
      // gates.
      plan.steps.push_back({.key = "step-" + std::to_string(i), .kind = i % 2 ? "gate" : "task",
                            .title = "Do the next thing", .state = "ready",
                            .brief = std::string(1990, 'b'), .asks = std::string(290, 'a')});
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

void BM_PlansOfFitting(benchmark::State& state) {
  const std::vector<InputPlan> plans = bigPlans();
  for (auto _ : state) {
    // A new table for each pass, so that no pass starts with counts left by the one before.
    notSentTable table;
    planRows rows = plansOf(kBenchCore, plans, table);
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel("8 plans of 120 steps, each fitted");
}
BENCHMARK(BM_PlansOfFitting)->Unit(benchmark::kMillisecond);

void BM_CopyHash(benchmark::State& state) {
  PlanCopy copy{.id = "P-1", .repo = "github.com/acme/app"};
  // Fills the copy to just under the cap. The last step is added while the size is below
  // kMaxCopyBytes - 3000, so the result stays under the cap as long as one step adds less than
  // 3000 bytes, of which the brief takes 1990.
  while (copySize(copy) < kMaxCopyBytes - 3000) {
    copy.steps.push_back({.key = "step-" + std::to_string(copy.steps.size()), .kind = "task",
                          .title = "t", .state = "ready", .brief = std::string(1990, 'b')});
  }
  // Shows the size actually reached, since the loop stops at a step boundary and not at an exact
  // byte count.
  state.SetLabel(std::to_string(copySize(copy)) + " bytes");
  for (auto _ : state) {
    std::string h = CopyHash(copy);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_CopyHash)->Unit(benchmark::kMillisecond);

}  // namespace
