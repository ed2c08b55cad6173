// The plan-reminder decisions of one build over 2,000 runs, beside the same
// walk over the runs with the decisions switched off (no due set).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "topics/work/plan_notes.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

struct NoteInputs {
  outputs::State outs;
  std::vector<wire::Run> runs;
  std::vector<std::string> natives;
};

// Mixes runs that stop at different checks: every seventh has no agent, every fifth has a parent,
// every third has a stated plan, and ages go from 0 to 29 minutes. Run 11 passes them all and is
// noted; run 12 is old enough but has a plan.
std::unique_ptr<NoteInputs> makeNoteInputs() {
  auto p = std::make_unique<NoteInputs>();
  const Time t0 = FromUnix(1'700'000'000);
  p->outs.Steps.emplace();
  for (int i = 0; i < 2000; i++) {
    wire::Run r;
    r.id = "ses_" + std::to_string(i);
    r.agent = i % 7 == 0 ? "" : "builder";
    r.lineage.Edit().parent = i % 5 == 0 ? "ses_0" : "";
    r.live = true;
    r.state = "working";
    r.started_at = t0 - std::chrono::minutes(i % 30);
    if (i % 3 == 0) {
      auto s = std::make_shared<outputs::StepRecord>();
      s->At = t0;
      s->Plan = outputs::PlanRecord{"<kesh-plan>\na first\nb second\n</kesh-plan>", t0, t0, "stated"};
      (*p->outs.Steps)[r.id.str()] = s;
    }
    p->runs.push_back(std::move(r));
    p->natives.push_back("0b1c2d3e-" + std::to_string(i) + "/x");
  }
  return p;
}

void runDecisions(benchmark::State& state, bool on) {
  auto in = makeNoteInputs();
  const Time now = FromUnix(1'700'000'000);
  // Kept across iterations, as between real builds, so later iterations start from the plan states
  // the first one left; the due set is new each time.
  q::runPlanStates plans;
  for (auto _ : state) {
    engine::noteDueSet due;
    // With the decisions off, due is null and each call returns at its first check, which leaves
    // the cost of the walk.
    for (size_t i = 0; i < in->runs.size(); ++i)
      q::notePlanDecisionLocked(on ? &due : nullptr, plans, &in->outs, in->runs[i], nullptr, in->natives[i], now);
    benchmark::DoNotOptimize(due);
  }
}

void BM_PlanNoteDecisions2000(benchmark::State& state) { runDecisions(state, true); }
void BM_PlanNoteDecisionsOff2000(benchmark::State& state) { runDecisions(state, false); }
BENCHMARK(BM_PlanNoteDecisions2000);
BENCHMARK(BM_PlanNoteDecisionsOff2000);

}  // namespace
