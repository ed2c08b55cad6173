// What one build of the outputs topic's rows costs under the engine's lock:
// 5,000 announced, 5,000 detected (half of them matching an announcement)
// and 1,000 discovered records over real files, with the title and listing
// caches warm and git not asked. The reference in the same run: the two
// newest-first sorts of the records the build starts from. Beside the
// fresh build, builds that alternate between two states differing in one
// session's records: what a build after one changed session costs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "outputs/horizon.h"
#include "outputs/state/state_ops.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

struct HorizonBenchState {
  testing::TempDir dir;
  outputs::State s = outputs::NewState();
  // s with session ses_7's announcements retitled and one more of its own.
  outputs::State changed;
  outputs::Inputs in;

  HorizonBenchState() {
    Time t0 = FromCivil(2026, 3, 2, 9, 0);
    for (int i = 0; i < 5000; ++i) {
      std::string folder = dir.Sub("f" + std::to_string(i % 50));
      std::string path = folder + "/docs/r" + std::to_string(i) + ".md";
      if (i < 2500) testing::WriteFile(path, "# Report " + std::to_string(i) + "\n");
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
    changed = s;
    const outputs::State& base = s;  // read without unsharing its tables
    for (const auto& [id, a] : *base.Announced) {
      if (a->Session != "ses_7") continue;
      auto edited = std::make_shared<outputs::Announced>(*a);
      edited->Title = "Retitled " + a->ID;
      (*changed.Announced)[id] = edited;
    }
    auto extra = std::make_shared<outputs::Announced>(*base.Announced->at("a7"));
    extra->ID = "a_extra";
    extra->Ref = "docs/extra.md";
    extra->At = t0 + 6000 * kSecond;
    (*changed.Announced)[extra->ID] = extra;
    changed.Freeze();
    outputs::BuildOverHorizon(s, in);  // warms the caches
    outputs::BuildOverHorizon(changed, in);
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

// Each build sees one session changed since the one before.
void BM_BuildAfterOneSessionChanged(benchmark::State& state) {
  auto& f = Fixture();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto out = outputs::BuildOverHorizon(flip ? f.changed : f.s, f.in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildAfterOneSessionChanged)->Unit(benchmark::kMillisecond);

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
