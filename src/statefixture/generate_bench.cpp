// The owner-mac fixture: the whole generation and its transcripts and
// index steps at one worker and at every processor. Figures only.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "base/os/remove_tree.h"
#include "base/thread.h"
#include "base/time.h"
#include "statefixture/generate.h"
#include "testing/temp_dir.h"

namespace kesh::statefixture {
namespace {

// Adds up the sizes of regular files only; folders and other entries count nothing.
int64_t BytesUnder(const std::string& root) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

void BM_GenerateOwnerMac(benchmark::State& state) {
  testing::TempDir dir;
  GenerateOptions o;
  o.workers = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  std::map<std::string, double> took;
  // Assigns rather than adds, so with several iterations the reported step times would be those of
  // the last one.
  o.step_took = [&](std::string_view step, Duration d) {
    took[std::string(step)] = std::chrono::duration<double, std::milli>(d).count();
  };
  for (auto _ : state) {
    const std::string root = dir.Sub("fx");
    kesh::Result<Result> r = Generate(root, Now(), OwnerMac(), o);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // Sizing and removing the tree stay outside the measured time. The removal must happen,
    // because the next iteration uses the same path and Generate refuses a root that holds
    // anything.
    state.PauseTiming();
    bytes = BytesUnder(root);
    (void)RemoveTree(root);
    state.ResumeTiming();
  }
  state.counters["bytes_on_disk"] = static_cast<double>(bytes);
  for (const auto& [step, ms] : took) state.counters[step + "_ms"] = ms;
  // An argument of 0 is reported as the number of usable cores, not as 0.
  state.counters["workers"] = o.workers > 0 ? o.workers : static_cast<double>(UsableCores());
}
// The arguments are worker counts.
BENCHMARK(BM_GenerateOwnerMac)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kesh::statefixture
