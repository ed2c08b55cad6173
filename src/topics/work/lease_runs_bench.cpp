// The lease-runs index and its claims over 2,000 sessions, 3,000 launched
// sub-agents and 5,000 task rows, beside the runs list of the same inputs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "topics/work/lease_runs.h"
#include "topics/work/runs.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// The in member points at ses, reg and outs of the same object, so a LeaseInputs must stay where
// it was made; that is why makeLease hands it out by unique_ptr.
struct LeaseInputs {
  wire::Sessions ses;
  registry::State reg;
  kesh::outputs::State outs;
  q::RunsInputs in;
  std::shared_ptr<const wire::Runs> runs;
  kesh::work::WorkTopic topic;
};

// Every value follows from the loop counters, so each benchmark times the same data. Sessions and
// spawns are made before the runs, as runsWith reads them through the pointers in p->in.
std::unique_ptr<LeaseInputs> makeLease() {
  auto p = std::make_unique<LeaseInputs>();
  const Time t0 = FromUnix(1'700'000'000);
  std::map<std::string, kesh::outputs::Ref<kesh::outputs::SpawnRecord>, std::less<>> spawns;
  for (int i = 0; i < 2000; i++) {
    wire::Session s;
    s.id = "ses_" + std::to_string(i);
    s.key.runtime = "claude_code";
    s.started_at = t0 + std::chrono::seconds(i);
    static const char* states[] = {"working", "idle", "stalled", "waiting"};
    s.status.state = states[i % 4];
    // Odd sessions get no agent, so the agents met here are the 25 even ones, a0 to a48.
    if (i % 2 == 0) s.agent = "a" + std::to_string(i % 50);
    if (i % 5 == 0) s.ended_at = t0 + std::chrono::seconds(i + 100);
    p->ses.sessions.push_back(std::move(s));
  }
  for (int i = 0; i < 3000; i++) {
    auto sp = std::make_shared<kesh::outputs::SpawnRecord>();
    sp->Receipt = "r" + std::to_string(i);
    // With 3,000 spawns over 2,000 sessions, ses_0 to ses_999 get two children each and the others
    // one.
    sp->Parent = "ses_" + std::to_string(i % 2000);
    sp->Type = "builder";
    sp->At = t0 + std::chrono::seconds(i);
    sp->Background = i % 2 == 0;
    sp->Thread = "th" + std::to_string(i);
    if (i % 3 == 0) sp->EndedAt = t0 + std::chrono::seconds(i + 50);
    spawns[sp->Receipt] = sp;
  }
  p->outs.Spawns = spawns;
  p->in.now = t0 + std::chrono::hours(1);
  p->in.sessions = &p->ses;
  p->in.reg = &p->reg;
  p->in.outs = &p->outs;
  p->in.stall_after = std::chrono::minutes(10);
  p->in.window = 200;
  p->runs = std::make_shared<const wire::Runs>(q::runsWith(p->in));

  std::map<std::string, std::string> helpers;
  kesh::work::PlanView plan;
  plan.Plan.ID = "P-1";
  for (int a = 0; a < 50; a++) {
    kesh::work::AgentWork ag;
    ag.Agent = "a" + std::to_string(a);
    for (int k = 0; k < 100; k++) {
      const int i = a * 100 + k;
      kesh::work::TaskRow row;
      row.ID = "T-" + std::to_string(i);
      row.State = i % 3 == 0 ? "ready" : "active";
      for (int n = 1; n <= 2; n++) {
        kesh::work::Attempt at;
        at.TaskID = row.ID;
        at.N = n;
        // The attempts of neighbouring tasks meet in one session: ses_2 gets attempt 2 of T-0,
        // started at 20 s, and then attempt 1 of T-1, started at 11 s. Row order is thus not start
        // order, and the claim lists need their sort. A session ends up with four to six claims.
        at.Session = "ses_" + std::to_string((i + n) % 2000);
        at.Agent = ag.Agent;
        at.StartedAt = t0 + std::chrono::seconds(i + n * 10);
        if (n == 1) at.EndedAt = at.StartedAt + std::chrono::seconds(5);
        row.Attempts.push_back(at);
      }
      if (i % 10 == 0) row.OpenBlockers = {"T-" + std::to_string(i + 1)};
      // The thread numbers wrap at 3,000, so the 1,250 rows that pass here leave 750 entries;
      // T-3000, for one, takes th0 over from T-0.
      if (i % 4 == 0) helpers["codex-child:th" + std::to_string(i % 3000)] = row.ID;
      if (i % 20 == 0) {
        kesh::work::StepView sv;
        sv.ID = "st" + std::to_string(i);
        sv.Step.Key = "k" + std::to_string(i);
        sv.Step.TaskID = row.ID;
        // Each step waits on the one 20 tasks earlier, which makes one chain of 250 steps that
        // runs across all the agents.
        if (i > 0) sv.Step.After = {"k" + std::to_string(i - 20)};
        plan.Steps.push_back(sv);
      }
      ag.Tasks.push_back(std::move(row));
    }
    p->topic.Agents.push_back(std::move(ag));
  }
  p->topic.Plans = {plan};
  p->topic.HelperTasks = helpers;
  return p;
}

void BM_RunsOfTheLeaseBuild(benchmark::State& state) {
  auto p = makeLease();
  for (auto _ : state) benchmark::DoNotOptimize(q::runsWith(p->in));
}
BENCHMARK(BM_RunsOfTheLeaseBuild)->Unit(benchmark::kMillisecond);

void BM_LeaseRuns(benchmark::State& state) {
  auto p = makeLease();
  const engine::ownerClock clock{p->in.now, p->in.stall_after};
  // As the build keeps it: the index of the runs built last.
  std::shared_ptr<const q::RunIndex> index;
  for (auto _ : state) {
    // The first pass indexes the rows; later passes get the same index back, child runs included,
    // because p->runs does not change. What is left to time is the session maps and the claims.
    index = q::RunIndex::Of(p->runs, std::move(index));
    q::leaseRuns lr = q::leaseRunsOf(index, &p->ses, clock);
    lr.claims->fill(q::taskRowsOf(p->topic), p->topic.SessionClaims, p->topic.SessionClaimsUnread);
    lr.claims->fillHelpers(p->topic);
    benchmark::DoNotOptimize(lr);
  }
}
BENCHMARK(BM_LeaseRuns)->Unit(benchmark::kMillisecond);

// With the runs indexed afresh each time.
void BM_LeaseRunsFresh(benchmark::State& state) {
  auto p = makeLease();
  const engine::ownerClock clock{p->in.now, p->in.stall_after};
  for (auto _ : state) {
    q::leaseRuns lr = q::leaseRunsOf(q::RunIndex::Of(p->runs), &p->ses, clock);
    lr.claims->fill(q::taskRowsOf(p->topic), p->topic.SessionClaims, p->topic.SessionClaimsUnread);
    lr.claims->fillHelpers(p->topic);
    benchmark::DoNotOptimize(lr);
  }
}
BENCHMARK(BM_LeaseRunsFresh)->Unit(benchmark::kMillisecond);

}  // namespace
