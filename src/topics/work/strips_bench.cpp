// One plans build's strip work with the strips file unchanged: the stamp
// check of the cached file, then the strip-aware hash of 200 plan rows.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/engine.h"
#include "planview/strips.h"
#include "testing/temp_dir.h"
#include "topics/work/strips.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// Builds plans P-1 to P-200, each with three rows and one miss, so the file holds 600 rows and 200
// misses. All of this setup, with the engine and the first parse, stays outside the timed loop.
void BM_StripsFileNowAndRowHashes200(benchmark::State& state) {
  kesh::testing::TempDir dir;
  strips::State st;
  std::vector<work::PlanView> views(200);
  for (int i = 0; i < 200; ++i) {
    const std::string plan = "P-" + std::to_string(i + 1);
    views[i].Plan.ID = plan;
    views[i].Plan.State = "in_motion";
    for (int k = 1; k <= 3; ++k)
      st.rows.push_back(strips::Row{.plan = plan, .step = "m" + std::to_string(k), .k = k,
                                    .file = dir.path() + "/strips/" + plan + "/m" + std::to_string(k) + ".jpg",
                                    .seconds = 40, .session = "0199-aaaa-" + std::to_string(i), .at = FromUnix(1'772'000'000)});
    st.missed.push_back(strips::Miss{.plan = plan, .step = "m4", .kind = "cap", .n = 3, .at = FromUnix(1'772'000'000)});
  }
  // Written once and before the first read; a write inside the loop would move the stamp and time
  // the parsing instead of the cached path.
  kesh::testing::WriteFile(strips::StatePath(dir.path()), *json::Encode(st));
  config::Config cfg;
  cfg.StateDir = dir.path();
  cfg.ClaudeProjects = dir.path() + "/claude/projects";
  cfg.CodexSessions = dir.path() + "/codex/sessions";
  std::unique_ptr<engine::Engine> e = engine::Engine::New(cfg);
  const std::string rowHash(64, 'a');
  (void)q::stripsFileNow(*e);  // the one read; every build after it reuses it
  for (auto _ : state) {
    // The facts are rebuilt in each iteration so that the stamp check and the cache lock are part
    // of the measured time.
    const planview::stripsFacts f{.stateDir = dir.path(), .file = q::stripsFileNow(*e), .set = {true, 6}};
    // DoNotOptimize keeps each hash result in use, so the compiler cannot drop the work being
    // timed.
    for (const work::PlanView& v : views) benchmark::DoNotOptimize(planview::planRowHashWithStrips(rowHash, v, f));
  }
  (void)e->Close();
}
BENCHMARK(BM_StripsFileNowAndRowHashes200)->Unit(benchmark::kMicrosecond);

}  // namespace
