// What an idle strips pass costs, the daemon's every ten seconds: a work.db
// of 200 plans in motion and 5,000 plan events (a quarter of them reached
// milestones), the job loaded and caught up, nothing queued.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "store/db.h"
#include "strips/job.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";

void PlantPlans(store::Db& db) {
  const std::string at = work::stamp(FromCivil(2026, 6, 1, 9, 0));
  Must(db.Exec("BEGIN"));
  for (int p = 1; p <= 200; ++p) {
    const std::string id = "P-" + std::to_string(p);
    Must(db.Run(
        "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at) "
        "VALUES (?, 'a plan', 'in_motion', ?, ?, ?, ?, ?)",
        id, kRepo, kRepo, at, at, at));
    for (int e = 0; e < 25; ++e) {
      const bool reached = e % 4 == 3;
      Must(db.Run("INSERT INTO plan_events (plan_id, at, kind, actor, data) VALUES (?, ?, ?, 's', ?)", id, at,
                  reached ? "reached" : "asked", "{\"step\":\"s" + std::to_string(e) + "\"}"));
    }
  }
  Must(db.Exec("COMMIT"));
}

void BM_IdleStripsPass(benchmark::State& state) {
  work::testdata::PlantedStore planted(PlantPlans);
  planted.lease.reset();
  strips::Job job;
  const work::StoreCapabilities caps = planted.store->Capabilities();
  job.Store = {caps.strips, caps.plans};
  job.StateDir = planted.dir.path();
  job.Logf = [](std::string_view) { std::abort(); };  // an idle pass says nothing
  const Context ctx = Context::Background();
  (void)job.Pass(ctx);  // the first pass makes the file at the newest event
  if (!job.Loaded() || job.St().cursor != 5000) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(job.Pass(ctx));
}
BENCHMARK(BM_IdleStripsPass)->Unit(benchmark::kMicrosecond);

}  // namespace
