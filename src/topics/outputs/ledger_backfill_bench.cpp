// A finished pull-request backfill's pass, and the ledger and hand-off
// sub-pass over 40 session folders in 5 repositories with 3 ledger plans
// (git's answers remembered after the first run); beside them in the same
// run, the outputs snapshot read alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/ledger_scan.h"
#include "topics/outputs/pr_backfill.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// Builds the folders, repositories, plans, sessions and engine once for the three benchmarks. The
// temporary folder is declared before the engine, so it is destroyed after it.
struct LedgerBenchState {
  // Outside /tmp, whose folders the sub-pass leaves out as scratch.
  kesh::testing::TempDir dir{"/var/tmp"};
  std::string root;
  std::unique_ptr<engine::Engine> e;
  Time now = Now();

  LedgerBenchState() {
    // Resolves symbolic links, so the paths built from root are the real ones.
    root = fs::canonical(dir.path()).string();
    for (const char* d : {"/claude/projects", "/codex/sessions", "/state", "/home"})
      fs::create_directories(root + d);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("KESH_MO_LEDGERS", (root + "/ledgers").c_str(), 1);
    // HOME and the ledger folder are set first, so the engine is built with the temporary folders
    // already in place.
    config::Config c = testing_bench::BenchConfig(root);
    c.OutputsHorizon = 24 * kHour;
    e = engine::Engine::New(c);
    testing_bench::QuietScan(*e);
    // Each repository gets a committed hand-off file, a marker file and eight folders.
    for (int r = 0; r < 5; ++r) {
      const std::string repo = root + "/repo" + std::to_string(r);
      kesh::testing::InitRepo(repo);
      kesh::testing::WriteFile(repo + "/HANDOFF.md", "# next\n");
      kesh::testing::Git(repo, {"add", "HANDOFF.md"});
      kesh::testing::Git(repo, {"commit", "-q", "-m", "hand over"});
      kesh::testing::WriteFile(repo + "/.morvik/.repo_" + std::to_string(r), "");
      for (int f = 0; f < 8; ++f) fs::create_directories(repo + "/f" + std::to_string(f));
    }
    for (int p = 0; p < 3; ++p) {
      // All three plans lie under repo_0, the name that the first repository's marker file
      // carries; the other repositories have no ledger folder here.
      const std::string plan = root + "/ledgers/repo_0/data/plans/p" + std::to_string(p);
      // The first plan is one hour old and the other two are 72 hours old, which puts them on
      // either side of the 24-hour horizon set above.
      kesh::testing::WriteFile(plan + "/meta.json", R"({"topic":"plan","slug":"p)" + std::to_string(p) +
                                                 R"(","created_at":")" +
                                                 FormatRFC3339(now - (p == 0 ? kHour : 72 * kHour)) +
                                                 R"(","authors":["a"]})");
      kesh::testing::WriteFile(plan + "/plan.md", "# plan\n\nThe plan.\n");
      kesh::testing::WriteFile(plan + "/plan.html", "<p>The plan.</p>");
    }
    (void)e->Reg()->Model().Update([&](registry::State& s) {
      // Sessions 0 to 4 sit in the repository roots and 5 to 39 in f1 to f7: session 12 goes to
      // repo2/f2, from 12 % 5 and 12 / 5. No two share a folder, so there are 40 distinct ones.
      for (int i = 0; i < 40; ++i) {
        registry::Session ses;
        ses.ID = "ses_" + std::to_string(1000 + i);
        ses.NativeID = "n" + std::to_string(i);
        ses.Runtime = "claude_code";
        // Each repository's root, and seven folders inside it.
        const std::string repo = root + "/repo" + std::to_string(i % 5);
        ses.Cwd = i < 5 ? repo : repo + "/f" + std::to_string(i / 5);
        ses.StartedAt = now - kHour;
        ses.LastEventAt = now - kHour;
        s.Touch(ses.ID);
        s.PutSession(ses);
      }
    });
    e->Reg()->Model().Invalidate();
    auto& store = *engine::OutputsDb(e->Outputs());
    (void)store.Update([&](outputs::State& s) {
      // With both times set, the backfill counts as finished, the state that
      // BM_FinishedBackfillPass is meant to time.
      s.PRBackfillFrom = now - kHour;
      s.PRBackfilledAt = now - kHour;
    });
    topics::outputs::scanMoLocked(*e, now);  // warms git's memos
  }
  // Closes the engine while its state folder still exists, as the members are destroyed only after
  // this body.
  ~LedgerBenchState() {
    if (e) (void)e->Close();
  }
  outputs::Store& Store() { return *engine::OutputsDb(e->Outputs()); }
};

LedgerBenchState& LedgerFixture() {
  // Created by whichever benchmark runs first, so the setup and the first scan stay outside the
  // timed loops.
  static LedgerBenchState f;
  return f;
}

// The baseline for the other two: one snapshot of the same store, with no pass run over it.
void BM_OutputsSnapshotRead(benchmark::State& state) {
  auto& f = LedgerFixture();
  for (auto _ : state) {
    auto s = f.Store().Snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OutputsSnapshotRead)->Unit(benchmark::kMicrosecond);

void BM_FinishedBackfillPass(benchmark::State& state) {
  auto& f = LedgerFixture();
  // The time passed in is the fixture's own and does not advance, so each iteration meets the same
  // finished state.
  for (auto _ : state) topics::outputs::backfillPRs(*f.e, f.now);
}
BENCHMARK(BM_FinishedBackfillPass)->Unit(benchmark::kMicrosecond);

void BM_ScanMoLocked(benchmark::State& state) {
  auto& f = LedgerFixture();
  // Repeats the scan that the fixture has already run once, so this times a pass over known
  // folders and not the first discovery.
  for (auto _ : state) topics::outputs::scanMoLocked(*f.e, f.now);
  size_t reports = 0;
  // Taken after the loop, so counting the reports adds nothing to the measured time.
  auto s = f.Store().Snapshot();
  // The detected shelf may be null, in which case the count stays zero.
  if (s->Detected)
    for (const auto& [id, d] : *s->Detected) reports += d->Kind == "report";
  state.counters["reports"] = static_cast<double>(reports);
  int64_t skipped = 0;
  {
    // The skip count is shared scan state, so it is copied under the lock, and the block releases
    // the lock before the counter is set.
    topics::outputs::ScanState& st = topics::outputs::StateOf(*f.e);
    std::lock_guard lock(st.mu);
    skipped = st.moSkipped;
  }
  state.counters["plans_skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_ScanMoLocked)->Unit(benchmark::kMicrosecond);

}  // namespace
