// What the engine adds to one build of the outputs topic: the registry's
// facts of 300 sessions, the held-task read from work.db, the forge reasons,
// over 5,000 announced, 5,000 detected and 1,000 discovered records. The
// reference in the same run: the rows builder alone over the same records
// and inputs without the engine's part.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "outputs/horizon.h"
#include "outputs/state/state_ops.h"
#include "registry/store.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

constexpr int kRegistrySessions = 300;

// Everything both benchmarks read, built once: an engine whose registry knows the sessions, the
// records in s, and the plain inputs for the reference. The records are made after the scan
// because they carry the registry's own session ids.
struct SnapshotBenchState {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  outputs::State s = outputs::NewState();
  outputs::Inputs in;
  Time now;

  SnapshotBenchState() {
    root = (fs::temp_directory_path() / ("kesh-snapshot-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/claude/projects/-w");
    fs::create_directories(root + "/codex/sessions");
    fs::create_directories(root + "/state");
    const Time t0 = SystemClock().Now() - 3 * kHour;
    for (int i = 0; i < kRegistrySessions; ++i) {
      const std::string sid = "b-" + std::to_string(i);
      // The stream is a temporary, so the file is flushed and closed at the end of the statement,
      // before the scan reads it.
      std::ofstream(root + "/claude/projects/-w/" + sid + ".jsonl")
          << R"({"type":"user","sessionId":")" << sid << R"(","cwd":"/w","timestamp":")"
          << FormatRFC3339Nano(t0 + i * kSecond)
          << R"(","uuid":"u1","message":{"role":"user","content":"go"}})" "\n";
    }
    config::Config c = testing_bench::BenchConfig(root);
    c.Retention = 14 * 24 * kHour;
    c.OutputsWindow = 100;
    c.OutputsWorkingWindow = 50;
    e = engine::Engine::New(c);
    engine::ScanSeams seams;
    seams.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e->Seams().SetScanSeams(std::move(seams));
    e->ScanAt(SystemClock().Now());
    std::vector<std::string> ids;
    if (registry::Registry* r = e->Reg(); r != nullptr)
      for (const auto& [id, ses] : r->Model().Snapshot()->Sessions) ids.push_back(id);
    // Keeps the list non-empty: the session of a record is picked by a modulo over its size, which
    // would otherwise divide by zero.
    if (ids.empty()) ids.push_back("ses_none");

    // The records of the rows builder's own benchmark, on the registry's sessions.
    const std::string docs = root + "/docs";
    for (int i = 0; i < 5000; ++i) {
      // Fifty folders in rotation: records 1, 51 and 101 all land in f1.
      const std::string folder = docs + "/f" + std::to_string(i % 50);
      const std::string path = folder + "/docs/r" + std::to_string(i) + ".md";
      if (i < 2500) {
        fs::create_directories(folder + "/docs");
        std::ofstream(path) << "# Report " << i << "\n";
      }
      auto a = std::make_shared<outputs::Announced>();
      a->Kind = i % 3 == 0 ? "report" : "file";
      // The first 2,500 announcements name files that exist; the rest are relative refs, such as
      // docs/missing2500.md, with no file written for them.
      a->Ref = i < 2500 ? path : "docs/missing" + std::to_string(i) + ".md";
      a->Cwd = folder;
      // At most 200 of the registry's sessions get records, so with all 300 registered a hundred
      // of them have none.
      a->Session = ids[static_cast<size_t>(i) % std::min<size_t>(ids.size(), 200)];
      a->At = t0 + i * kSecond;
      a->Source = "announce";
      a->ID = "a" + std::to_string(i);
      (*s.Announced)[a->ID] = a;
      auto d = std::make_shared<outputs::Detected>();
      d->Kind = "file";
      // Below 2,500 an even record detects the very file it announced and an odd one another file:
      // i = 2 gives f2/docs/r2.md twice, i = 3 gives f3/docs/r3.md and f3/src/x3.go.
      d->Ref = i % 2 == 0 ? path : folder + "/src/x" + std::to_string(i) + ".go";
      d->Cwd = folder;
      d->Session = a->Session;
      d->At = a->At - kMinute;
      d->ToolCallID = "c" + std::to_string(i);
      d->ID = outputs::ID(d->Ref);
      (*s.Detected)["d" + std::to_string(i)] = d;
    }
    // Announced and Detected are filled above as NewState gives them; this map has to be set
    // before it is written to.
    s.PRDiscoveries.emplace();
    for (int i = 0; i < 1000; ++i) {
      auto d = std::make_shared<outputs::PRDiscovery>();
      d->RepositoryID = "remote:github.com/octo/app";
      d->HeadRepositoryID = d->RepositoryID;
      d->Head = "builder/b" + std::to_string(i);
      d->Title = "Change " + std::to_string(i);
      d->CreatedAt = t0 + i * kMinute;
      (*s.PRDiscoveries)["https://github.com/octo/app/pull/" + std::to_string(i + 1)] = d;
    }
    s.Freeze();
    // A fixed moment, so that every iteration of either benchmark builds for the same time however
    // long the run takes.
    now = t0 + 3 * kHour;
    in.Now = now;
    // The same limits as OutputsWindow and OutputsWorkingWindow in the engine's config above;
    // change them together, or the two benchmarks cap different numbers of rows.
    in.Caps = {100, 50};
    in.UseGit = false;
    outputs::BuildOverHorizon(s, in);  // warms the caches
    (void)topics::outputs::OutputsSnapshotLocked(*e, now, s, {});
  }
  ~SnapshotBenchState() {
    // The engine is closed before its state directory is removed from under it.
    if (e) (void)e->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared, so whichever benchmark runs first pays for the setup outside
// its timed loop.
SnapshotBenchState& Fixture() {
  static SnapshotBenchState f;
  return f;
}

void BM_OutputsSnapshotLocked(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    auto out = topics::outputs::OutputsSnapshotLocked(*f.e, f.now, f.s, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OutputsSnapshotLocked)->Unit(benchmark::kMillisecond);

void BM_BuildOverHorizonAlone(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    auto out = outputs::BuildOverHorizon(f.s, f.in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildOverHorizonAlone)->Unit(benchmark::kMillisecond);

}  // namespace
