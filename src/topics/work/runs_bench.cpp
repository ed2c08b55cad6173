// The runs list over 2,000 sessions and 3,000 launched sub-agents, half of
// the sessions bound, with stated steps and detected outputs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "topics/work/runs.h"

namespace {

using namespace kesh;

struct Inputs {
  wire::Sessions ses;
  registry::State reg;
  outputs::State outs;
  topics::work::RunsInputs in;
};

std::unique_ptr<Inputs> make() {
  auto p = std::make_unique<Inputs>();
  const Time t0 = FromUnix(1'700'000'000);
  for (int i = 0; i < 50; i++) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_a" + std::to_string(i);
    a->Name = "a" + std::to_string(i);
    p->reg.Agents[a->ID] = a;
  }
  std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  std::map<std::string, outputs::Ref<outputs::Detected>, std::less<>> detected;
  for (int i = 0; i < 2000; i++) {
    wire::Session s;
    s.id = "ses_" + std::to_string(i);
    s.key.runtime = i % 5 == 0 ? "codex" : "claude_code";
    s.started_at = t0 + std::chrono::seconds(i);
    s.status.state = i % 3 == 0 ? "working" : "idle";
    if (i % 2 == 0) s.agent = "a" + std::to_string(i % 50);
    if (i % 4 == 0) s.ended_at = t0 + std::chrono::seconds(i + 100);
    s.threads.push_back(wire::Thread{.id = "th" + std::to_string(i)});
    if (i % 3 == 0) {
      auto st = std::make_shared<outputs::StepRecord>();
      st->Text = "step " + std::to_string(i);
      steps[s.id] = st;
    }
    p->ses.sessions.push_back(std::move(s));
  }
  for (int i = 0; i < 3000; i++) {
    auto sp = std::make_shared<outputs::SpawnRecord>();
    sp->Receipt = "r" + std::to_string(i);
    sp->Parent = "ses_" + std::to_string(i % 2000);
    sp->Type = i % 7 == 0 ? "general-purpose" : "builder";
    sp->Brief = std::string(300, 'x');
    sp->At = t0 + std::chrono::seconds(i);
    sp->Background = i % 2 == 0;
    sp->Thread = "th" + std::to_string(i % 2000);
    spawns[sp->Receipt] = sp;
    auto d = std::make_shared<outputs::Detected>();
    d->Thread = sp->Receipt;
    detected["d" + std::to_string(i)] = d;
  }
  p->outs.Spawns = spawns;
  p->outs.Steps = steps;
  p->outs.Detected = detected;
  p->in.now = t0 + std::chrono::hours(1);
  p->in.sessions = &p->ses;
  p->in.reg = &p->reg;
  p->in.outs = &p->outs;
  p->in.stall_after = std::chrono::minutes(10);
  p->in.window = 200;
  return p;
}

// As runsLocked builds: over the topic built last.
void BM_Runs(benchmark::State& state) {
  auto p = make();
  std::shared_ptr<const wire::Runs> before;
  for (auto _ : state) {
    before = topics::work::runsOver(p->in, before);
    benchmark::DoNotOptimize(before.get());
  }
}
BENCHMARK(BM_Runs)->Unit(benchmark::kMillisecond);

// With nothing built before.
void BM_RunsFresh(benchmark::State& state) {
  auto p = make();
  for (auto _ : state) benchmark::DoNotOptimize(topics::work::runsWith(p->in));
}
BENCHMARK(BM_RunsFresh)->Unit(benchmark::kMillisecond);

// Over the topic built last, with one session's activity moved each time.
void BM_RunsOneMoved(benchmark::State& state) {
  auto p = make();
  std::shared_ptr<const wire::Runs> before;
  wire::Session& moved = p->ses.sessions[1000];
  int64_t tick = 0;
  for (auto _ : state) {
    moved.activity = wire::Activity{.tool = "Bash", .at = p->in.now - std::chrono::seconds(++tick % 2)};
    before = topics::work::runsOver(p->in, before);
    benchmark::DoNotOptimize(before.get());
  }
}
BENCHMARK(BM_RunsOneMoved)->Unit(benchmark::kMillisecond);

}  // namespace
