// Standings over 2,000 tasks of mixed states, and a 200-step plan view
// with standings laid on it and its next step worked out.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "work/plans/plan_words.h"
#include "work/core/standing.h"

namespace {

using namespace kesh;
using namespace kesh::work;

const Time kT0 = FromCivil(2026, 5, 1, 9, 0);

// Each field turns on a different remainder of i, so the states meet many mixes of attempt,
// blocker and pull request. Task 11, for one, is ready (11 % 6 = 5) with an ended, handed-off
// attempt that has a checkpoint and no pull request.
std::vector<StandingFacts> MixedFacts() {
  const char* states[] = {"ready", "active", "blocked", "waiting_for_human", "completed", "ready"};
  std::vector<StandingFacts> out;
  for (int i = 0; i < 2000; ++i) {
    StandingFacts f;
    f.State = states[i % 6];
    f.Agent = "builder";
    Attempt a;
    a.N = 1;
    a.StartedAt = kT0;
    if (i % 3) a.EndedAt = kT0 + kHour;
    a.Outcome = i % 2 ? "handed_off" : "expired";
    a.CheckpointPath = i % 2 ? "/w/cp.md" : "";
    a.Note = "line one\nline two";
    // Every fifth task goes without an attempt; since 5 and 6 share no factor, each state occurs
    // both with and without one.
    if (i % 5) f.Attempts.push_back(a);
    f.OpenBlockers = {"T-4", "T-7"};
    if (i % 4 == 0) {
      StandingPR pr;
      pr.name = fmt::format("#{}", i);
      pr.checks = "failing";
      f.OpenPRs.push_back(pr);
    }
    wire::Said s;
    s.line = "working on it";
    s.when = "09:05";
    f.Said = s;
    out.push_back(std::move(f));
  }
  return out;
}

void BM_TaskStanding2000(benchmark::State& state) {
  // Built before the timed loop, so the figure covers only the standings. One iteration is all
  // 2,000 tasks, not one task.
  const auto facts = MixedFacts();
  for (auto _ : state) {
    for (const auto& f : facts) benchmark::DoNotOptimize(TaskStanding(std::nullopt, f));
  }
}
BENCHMARK(BM_TaskStanding2000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ApplyAndNext200(benchmark::State& state) {
  PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.State = "in_motion";
  v.Plan.Repository = "remote:github.com/octo/app";
  // Keyed by task ID: step s0 carries T-1, and its standing must be filed under that same ID to be
  // found.
  std::map<std::string, Standing, std::less<>> standings;
  for (int i = 0; i < 200; ++i) {
    StepView s;
    s.Step.Plan = "P-1";
    s.Step.Key = fmt::format("s{}", i);
    s.Step.Kind = "task";
    s.Step.Lane = "builder";
    s.ID = "P-1/" + s.Step.Key;
    auto t = std::make_shared<Task>();
    t->ID = fmt::format("T-{}", i + 1);
    t->State = i % 2 ? "active" : "blocked";
    s.Task = t;
    s.Step.TaskID = t->ID;
    s.State = "in hand";
    Standing st;
    st.word = i % 2 ? "in hand" : "blocked";
    st.line = "build running";
    st.waits_on = "run";
    standings[t->ID] = st;
    v.Steps.push_back(std::move(s));
  }
  // Answers yes for any pair, so no lane counts as not live.
  LaneLive live = [](std::string_view, std::string_view) { return true; };
  for (auto _ : state) {
    // Laying the standings on and choosing the next step are timed together, and the choice reads
    // the laid view rather than v.
    PlanView laid = ApplyStandings(v, standings);
    benchmark::DoNotOptimize(PlanNextStep(laid, live, nullptr));
  }
}
BENCHMARK(BM_ApplyAndNext200)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
