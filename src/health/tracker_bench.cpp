// One health build runs under the engine's main lock on every health mark:
// a full inputs record (5,000 sessions known, both runtimes read, hooks,
// blind periods, traces, flowchart rows and a ring of closed failures)
// beside the build of a quiet machine's record, in the same run.

#include <benchmark/benchmark.h>

#include "health/testing/inputs.h"
#include "health/tracker.h"

namespace kesh::health {
namespace {

Inputs Full(Time now) {
  Inputs in = testing::Healthy(now);
  in.SessionsKnown = 5000;
  in.AgentsKnown = 120;
  in.AgentsDeclared = 40;
  in.Stats = IndexStats{5200, 900'000, 3, now - kMinute};
  in.Refresh.Attempted = in.Refresh.OK = in.Refresh.BinaryFound = true;
  in.Refresh.Took = 1234 * kMillisecond;
  limits::ClaudeLimit l;
  l.Kind = "session";
  l.ResetsAt = FormatRFC3339(now + 2 * kHour);
  in.Claude->Limits = {l, l, l};
  codextx::Observation o;
  o.ObservedAt = now - kHour;
  o.Source = "rollout.jsonl";
  o.Scanned = 2;
  in.Codex = limits::Codex{o, 40};
  in.CodexRecord = codexrec::Record{};
  in.CodexRecord->State = codexrec::StateSignedIn;
  integrate::HookStatus h;
  h.target.label = "Claude Code";
  h.present = true;
  in.Hooks = {h, h};
  in.BlindPeriods = 12;
  in.BlindS = 3600;
  in.LastBlindTo = now - kHour;
  in.Traces = TraceStatus{"c:4318", "Kesh's setting", 1000, 2, 3, 4, 5, 6, ""};
  in.Goals = {{"claude", {true, 12, now - kMinute, 1, "x"}}, {"codex", {false}}};
  in.Overview = {"claude", 3, 24, "a reason"};
  for (int i = 0; i < 2; ++i) {
    wire::Runtime rt;
    rt.id = i ? "codex" : "claude";
    rt.label = i ? "Codex" : "Claude";
    rt.windows = {wire::Window{"session", "5-hour", 40, now + kHour, "normal", "ok"}};
    in.Runtimes.push_back(rt);
  }
  for (int i = 0; i < 120; ++i) {
    wire::FlowchartRow r;
    r.agent = "agent-" + std::to_string(i);
    r.stale = i % 7 == 0;
    if (i % 5) r.chart = json::Raw::Trusted("{}");
    in.Flowcharts.push_back(std::move(r));
  }
  in.Reconcile = ReconcileStatus{5 * kMinute, {{now - 10 * kMinute, {"work"}}}};
  return in;
}

void Run(benchmark::State& state, bool full) {
  const Time now = FromUnix(1'790'000'000);
  Tracker t;
  // A ring of 100 closed failures of the daemon card.
  for (int i = 0; i < 100; ++i)
    t.Push("daemon", now, wire::Transition{{now - 3 * kHour + i * kMinute, now, 30}, "d"}, "m", std::nullopt);
  Inputs in = full ? Full(now) : testing::Healthy(now);
  for (auto _ : state) {
    auto out = t.BuildWithDeadline(in);
    benchmark::DoNotOptimize(out);
  }
}

void BM_BuildWithDeadlineFull(benchmark::State& s) { Run(s, true); }
void BM_BuildWithDeadlineQuiet(benchmark::State& s) { Run(s, false); }
BENCHMARK(BM_BuildWithDeadlineFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildWithDeadlineQuiet)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::health
