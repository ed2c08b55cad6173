// The daemon asks for a placeholder for every agent without a glyph each
// time it builds the flow chart rows: one hash and one look-up a call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agenticon/glyph.h"

namespace kesh::agenticon::bench {
namespace {

void BM_Placeholder(benchmark::State& state) {
  const std::vector<std::string> names = {"reviewer", "Ostra", " builder ", "kesh-mirel", "planner"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Placeholder(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_Placeholder)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace kesh::agenticon::bench
