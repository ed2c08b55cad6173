// Rendering cost of the sessions topic at 200 rows of realistic weight:
// its JSON (sent on every change) and its steady change key (made on every
// reading, changed or not), and the same for agents.

#include <benchmark/benchmark.h>

#include "wire/lines.h"
#include "wire/testdata/heavy_sessions.h"
#include "wire/topics_sessions.h"

namespace kesh::wire {
namespace {

void BM_SessionsJSON(benchmark::State& state) {
  Sessions t = testdata::HeavyTopic(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> got = EncodeLikeLast(t);  // as the publisher renders it
    bytes = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionsJSON)->Arg(50)->Arg(200)->Arg(500);

void BM_SessionsSteadyKey(benchmark::State& state) {
  Sessions t = testdata::HeavyTopic(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> got = t.SteadyKey();
    bytes = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionsSteadyKey)->Arg(50)->Arg(200)->Arg(500);

void BM_AgentsSteadyKey(benchmark::State& state) {
  Sessions rows = testdata::HeavyTopic(static_cast<int>(state.range(0)));
  Agents t;
  for (const Session& s : rows.sessions) {
    Agent a;
    a.id = "agt_" + s.id.str();
    a.name = s.id;
    a.purpose = s.brief;
    a.status = s.status;
    a.spend = AgentSpend{};
    a.spend->source = s.cost->billing_note;
    a.visibility = s.visibility;
    t.agents.push_back(std::move(a));
  }
  for (auto _ : state) {
    Result<std::string> got = t.SteadyKey();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AgentsSteadyKey)->Arg(200);

}  // namespace
}  // namespace kesh::wire
