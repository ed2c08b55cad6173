// The install scans every repository it draws icons for before it asks
// anything: a large checkout with a dependency tree must still scan at once.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "styleguide/styleguide.h"
#include "testing/temp_dir.h"

namespace kesh::styleguide::bench {
namespace {

// 10,000 files in the checkout (100 folders of 100, three of them guidance)
// and 50,000 under node_modules.
// Made once and removed when the program ends.
struct BigRepoDir {
  kesh::testing::TempDir dir;
  BigRepoDir() {
    for (int f = 0; f < 100; ++f) {
      const std::string folder = dir.Sub("src/m" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 100; ++i) kesh::testing::WriteFile(folder + "/f" + std::to_string(i) + ".ts", "x");
    }
    for (int f = 0; f < 500; ++f) {
      const std::string folder = dir.Sub("node_modules/p" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 100; ++i) kesh::testing::WriteFile(folder + "/f" + std::to_string(i) + ".js", "x");
    }
    kesh::testing::WriteFile(dir.Sub("docs/brand.md"), "Ink on paper.");
    kesh::testing::WriteFile(dir.Sub("design-tokens.json"), "{\"ink\":\"#111\"}");
    kesh::testing::WriteFile(dir.Sub("assets/logo.svg"), "<svg viewBox=\"0 0 24 24\"><path d=\"M1 1\"/></svg>");
  }
};

const std::string& BigRepo() {
  static BigRepoDir repo;
  return repo.dir.path();
}

void BM_ScanLargeRepository(benchmark::State& state) {
  const std::string& repo = BigRepo();
  for (auto _ : state) {
    std::vector<Evidence> ev = Scan(repo);
    if (ev.size() != 3) state.SkipWithError("the guidance was not found");
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_ScanLargeRepository)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: every folder of the checkout outside node_modules listed
// once, the least any walk of it costs.
void BM_ListCheckoutReference(benchmark::State& state) {
  const std::string& repo = BigRepo();
  for (auto _ : state) {
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(repo);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") it.disable_recursion_pending();
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListCheckoutReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kesh::styleguide::bench
