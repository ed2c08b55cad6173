// What one build of the outputs topic's rows costs under the engine's lock:
// 5,000 announced, 5,000 detected (half of them matching an announcement)
// and 1,000 discovered records over real files, with the title and listing
// caches warm and git not asked: built fresh, through a keep with nothing
// changed, and through a keep after one session's records changed. The
// references in the same run: the two newest-first sorts of the records
// the build starts from, and a bare status call of every path it states.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/horizon.h"
#include "outputs/state/state_ops.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

struct HorizonBenchState {
  testing::TempDir dir;
  outputs::State s = outputs::NewState();
  outputs::Inputs in;
  std::vector<std::string> paths;  // every path a build states

  HorizonBenchState() {
    Time t0 = FromCivil(2026, 3, 2, 9, 0);
    for (int i = 0; i < 5000; ++i) {
      std::string folder = dir.Sub("f" + std::to_string(i % 50));
      std::string path = folder + "/docs/r" + std::to_string(i) + ".md";
      if (i < 2500) testing::WriteFile(path, "# Report " + std::to_string(i) + "\n");
      paths.push_back(i < 2500 ? path : folder + "/docs/missing" + std::to_string(i) + ".md");
      if (i % 2 != 0) paths.push_back(folder + "/src/x" + std::to_string(i) + ".go");
      auto a = std::make_shared<outputs::Announced>();
      a->Kind = i % 3 == 0 ? "report" : "file";
      a->Ref = i < 2500 ? path : "docs/missing" + std::to_string(i) + ".md";
      a->Cwd = folder;
      a->Session = "ses_" + std::to_string(i % 200);
      a->At = t0 + i * kSecond;
      a->Source = "announce";
      a->ID = "a" + std::to_string(i);
      (*s.Announced)[a->ID] = a;
      auto d = std::make_shared<outputs::Detected>();
      d->Kind = "file";
      d->Ref = i % 2 == 0 ? path : folder + "/src/x" + std::to_string(i) + ".go";
      d->Cwd = folder;
      d->Session = a->Session;
      d->At = a->At - kMinute;
      d->ToolCallID = "c" + std::to_string(i);
      d->ID = outputs::ID(d->Ref);
      (*s.Detected)["d" + std::to_string(i)] = d;
    }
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
    in.Now = t0 + 3 * kHour;
    in.Caps = {100, 50};
    in.UseGit = false;
    in.DeclaredAgentsByRepository["remote:github.com/octo/app"]["builder"] = {"agt_b"};
    s.Freeze();
    outputs::BuildOverHorizon(s, in);  // warms the caches
  }
};

HorizonBenchState& Fixture() {
  // An object, not a leaked pointer, so its folder goes when the run ends.
  static HorizonBenchState f;
  return f;
}

void BM_BuildOverHorizon(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    auto out = outputs::BuildOverHorizon(f.s, f.in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildOverHorizon)->Unit(benchmark::kMillisecond);

void BM_BuildOverHorizonKept(benchmark::State& state) {
  auto& f = Fixture();
  outputs::HorizonKeep keep;
  outputs::BuildOverHorizon(f.s, f.in, &keep);
  for (auto _ : state) {
    auto out = outputs::BuildOverHorizon(f.s, f.in, &keep);
    benchmark::DoNotOptimize(out);
  }
  state.counters["built"] = static_cast<double>(keep.BuiltLast());
}
BENCHMARK(BM_BuildOverHorizonKept)->Unit(benchmark::kMillisecond);

// Each round one session's 25 announcements and 25 detections are replaced
// by new records (the titles and times move), as a scan of it would.
void BM_BuildOverHorizonOneSessionChanged(benchmark::State& state) {
  auto& f = Fixture();
  outputs::State s = f.s;
  outputs::HorizonKeep keep;
  outputs::BuildOverHorizon(s, f.in, &keep);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Record i belongs to session i % 200.
    const int session = round % 200;
    ++round;
    for (int i = session; i < 5000; i += 200) {
      const std::string id = "a" + std::to_string(i);
      auto a = std::make_shared<outputs::Announced>(*s.Announced->at(id));
      a->Title = "Round " + std::to_string(round);
      a->At = a->At + kSecond;
      (*s.Announced)[id] = a;
      const std::string did = "d" + std::to_string(i);
      auto d = std::make_shared<outputs::Detected>(*s.Detected->at(did));
      d->At = d->At + kSecond;
      (*s.Detected)[did] = d;
    }
    s.Freeze();
    state.ResumeTiming();
    auto out = outputs::BuildOverHorizon(s, f.in, &keep);
    benchmark::DoNotOptimize(out);
  }
  state.counters["built"] = static_cast<double>(keep.BuiltLast());
}
BENCHMARK(BM_BuildOverHorizonOneSessionChanged)->Unit(benchmark::kMillisecond);

// Each build states every path its rows name (nothing tells it a file
// changed): the same paths stated bare, one call each.
void BM_StatEveryPathReference(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    size_t there = 0;
    for (const auto& p : f.paths) {
      struct stat st{};
      there += ::stat(p.c_str(), &st) == 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(there);
  }
}
BENCHMARK(BM_StatEveryPathReference)->Unit(benchmark::kMillisecond);

void BM_SortedRecordsReference(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    auto a = outputs::AnnouncedSorted(f.s);
    auto d = outputs::DetectedSorted(f.s);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SortedRecordsReference)->Unit(benchmark::kMillisecond);

}  // namespace
