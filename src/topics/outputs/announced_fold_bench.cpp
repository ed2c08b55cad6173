// The announced fold over 5,000 announced pull requests inside the horizon,
// all already decided; beside it in the same run, the snapshot read alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/announced_fold.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// Both benchmarks share this fixture: an engine on its own directory, filled once and folded once.
// now is taken a single time, so each timed fold sees the rows at the same age as the fold that
// decided them.
struct AnnFoldBenchState {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  Time now;

  AnnFoldBenchState() {
    root = testing_bench::BenchRoot("annfold");
    config::Config c = testing_bench::BenchConfig(root);
    e = engine::Engine::New(c);
    testing_bench::QuietScan(*e);
    now = SystemClock().Now();
    auto* handle = engine::OutputsDb(e->Outputs());
    (void)handle->Update([&](outputs::State& s) {
      if (!s.Announced) s.Announced.emplace();
      for (int i = 0; i < 5000; ++i) {
        auto a = std::make_shared<outputs::Announced>();
        a->ID = "a" + std::to_string(i);
        a->Kind = "pull_request";
        a->Ref = "https://github.com/octo/app/pull/" + std::to_string(i + 1);
        // 5,000 rows over 200 session names give 25 announcements to each session.
        a->Session = "ses_" + std::to_string(i % 200);
        // Ages run from 0 to 99 minutes: row 250 is dated 50 minutes before now.
        a->At = now - (i % 100) * kMinute;
        (*s.Announced)[a->ID] = a;
        s.Mark("announced", a->ID);
      }
    });
    (void)topics::outputs::foldAnnouncedPRs(*e, now);  // decides every one
  }
  // The engine closes before its directory is removed, and the error_code form keeps a failed
  // removal from throwing out of the destructor.
  ~AnnFoldBenchState() {
    if (e) (void)e->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

AnnFoldBenchState& AnnFoldFixture() {
  // Built on the first call, by whichever benchmark runs first. Both call it ahead of their timing
  // loop, so the filling and the first fold are not measured.
  static AnnFoldBenchState f;
  return f;
}

void BM_FoldAnnouncedPRsAllDecided(benchmark::State& state) {
  auto& f = AnnFoldFixture();
  for (auto _ : state) benchmark::DoNotOptimize(topics::outputs::foldAnnouncedPRs(*f.e, f.now));
}
BENCHMARK(BM_FoldAnnouncedPRsAllDecided)->Unit(benchmark::kMillisecond);

void BM_AnnouncedSnapshotAlone(benchmark::State& state) {
  auto& f = AnnFoldFixture();
  auto* handle = engine::OutputsDb(f.e->Outputs());
  // The reload check is timed together with the snapshot.
  for (auto _ : state) {
    (void)handle->ReloadIfChangedOnDisk();
    auto s = handle->Snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AnnouncedSnapshotAlone)->Unit(benchmark::kMillisecond);

}  // namespace
