// Placing folders in real checkouts: 3,000 folders in 300 checkouts (half
// with an origin, folders 1 to 4 deep), cold in sequence and from 8
// threads, then warm; and a session's working repositories over a warm
// 5,000-event spine with 1,000 edits in 4 checkouts.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "repos/checkout_resolver.h"
#include "repos/git_runner.h"
#include "outputs/repository_evidence.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

// The total of 3,000 folders follows from this and the next constant. The loops below divide by
// kFoldersEach to get from a folder's index back to its checkout.
constexpr int kCheckouts = 300;
constexpr int kFoldersEach = 10;

// The folders are stored checkout by checkout, so folders[i * kFoldersEach + j] is folder j of
// checkout i. The threaded and the evidence benchmarks depend on that layout.
struct Farm {
  testing::TempDir tmp;
  std::vector<std::string> roots;
  std::vector<std::string> folders;
  // HOME is set ahead of the first Git call; a git process that inherits it looks for .gitconfig
  // in the temp folder.
  Farm() {
    ::setenv("HOME", tmp.path().c_str(), 1);
    const std::string base = std::filesystem::canonical(tmp.path()).string();
    for (int i = 0; i < kCheckouts; ++i) {
      const std::string root = base + "/r" + std::to_string(i);
      std::filesystem::create_directories(root);
      testing::Git(root, {"init", "-q"});
      if (i % 2 == 1)
        testing::Git(root, {"remote", "add", "origin",
                            "git@github.com:team/r" + std::to_string(i) + ".git"});
      roots.push_back(root);
      for (int j = 0; j < kFoldersEach; ++j) {
        std::string f = root;
        // Folder j is j % 4 + 1 levels deep, so folder 6 of checkout 0 is r0/d6_0/d6_1/d6_2. With
        // j in each name, two folders of a checkout share no parent below its root.
        for (int d = 0; d <= j % 4; ++d) f += "/d" + std::to_string(j) + "_" + std::to_string(d);
        std::filesystem::create_directories(f);
        folders.push_back(f);
      }
    }
  }
};

// The benchmarks share one farm and call this before their timed loops, so building the checkouts
// stays out of the figures.
Farm& TheFarm() {
  static Farm* f = new Farm();
  return *f;
}

// The counter is held by reference and must outlive the resolver that is given this function.
// Relaxed order is enough, because the total is read after the loop, once any threads are joined.
outputs::GitFn Counting(std::atomic<int64_t>& calls) {
  return [&calls](const std::string& folder, const outputs::GitArgs& args) {
    calls.fetch_add(1, std::memory_order_relaxed);
    return outputs::RunGit(folder, args);
  };
}

void BM_ColdInSequence(benchmark::State& state) {
  Farm& farm = TheFarm();
  std::atomic<int64_t> calls{0};
  for (auto _ : state) {
    // A new resolver for each iteration starts with nothing remembered, which is what makes the
    // run cold.
    outputs::CheckoutResolver r(Counting(calls));
    for (const std::string& f : farm.folders)
      if (!r.ResolveWorkingRepository(f)) std::abort();
  }
  state.counters["git_per_checkout"] =
      static_cast<double>(calls.load()) / (kCheckouts * static_cast<double>(state.iterations()));
  // An inverted rate reads as seconds per checkout: 3 seconds for 300 checkouts gives 0.01.
  state.counters["per_checkout"] = benchmark::Counter(
      kCheckouts * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ColdInSequence)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdFromEightThreads(benchmark::State& state) {
  Farm& farm = TheFarm();
  std::atomic<int64_t> calls{0};
  for (auto _ : state) {
    outputs::CheckoutResolver r(Counting(calls));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Folder 85 is in checkout 85 / 10 = 8, and 8 % 8 = 0 gives it to thread 0, so no two
      // threads ask about the same checkout. t is copied because the loop changes it while the
      // threads run.
      threads.emplace_back([&, t] {
        // Each thread takes every eighth checkout, all its folders.
        for (size_t i = 0; i < farm.folders.size(); ++i)
          if (static_cast<int>(i / kFoldersEach) % 8 == t && !r.ResolveWorkingRepository(farm.folders[i]))
            std::abort();
      });
    }
    for (std::thread& th : threads) th.join();
  }
  state.counters["git_per_checkout"] =
      static_cast<double>(calls.load()) / (kCheckouts * static_cast<double>(state.iterations()));
  state.counters["per_checkout"] = benchmark::Counter(
      kCheckouts * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ColdFromEightThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Warm(benchmark::State& state) {
  Farm& farm = TheFarm();
  std::atomic<int64_t> calls{0};
  outputs::CheckoutResolver r(Counting(calls));
  for (const std::string& f : farm.folders) (void)r.ResolveWorkingRepository(f);
  // Drops the calls of the filling pass, so git_calls shows just what the timed lookups cost.
  calls = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.ResolveWorkingRepository(farm.folders[i]));
    i = (i + 1) % farm.folders.size();
  }
  state.counters["git_calls"] = static_cast<double>(calls.load());
}
BENCHMARK(BM_Warm)->Unit(benchmark::kMicrosecond);

class WarmResolver : public outputs::RepoResolver {
 public:
  outputs::CheckoutResolver r;
  std::optional<outputs::RepoRef> Resolve(const std::string& folder) override {
    return r.ResolveWorkingRepository(folder);
  }
  bool Unplaced(const std::string& folder) override { return r.Unplaced(folder); }
};

void BM_RepositoryEvidenceBlocked(benchmark::State& state) {
  Farm& farm = TheFarm();
  WarmResolver res;
  std::vector<wire::TxEvent> spine;
  const Time t0 = FromUnix(1700000000);
  for (int i = 0; i < 5000; ++i) {
    wire::TxEvent e;
    e.at = t0 + std::chrono::seconds(i);
    e.working_directory = farm.roots[0];
    // The result takes the place of event i + 1, hence the extra ++i. Of each five indexes 0, 1, 3
    // and 4 are visited and give 1 + 2 + 1 + 1 events, which keeps the spine at 5,000.
    if (i % 5 == 1) {  // 1,000 edits, each with its result next
      const std::string id = "toolu_" + std::to_string(i);
      // i = 1 picks checkout 0, folder 1; i = 6 checkout 1, folder 6; i = 11 checkout 2, folder 1;
      // i = 16 checkout 3, folder 6. From i = 21 the same four files come round again.
      const std::string file = farm.folders[(i / 5 % 4) * kFoldersEach + i % kFoldersEach] + "/f.txt";
      e.tool = wire::TxTool{"Edit", json::Raw{R"({"file_path":")" + file + R"("})"}, false, 0, "", id};
      spine.push_back(e);
      wire::TxEvent r;
      r.at = e.at;
      r.result = wire::TxResult{};
      r.result->ok = true;
      r.result->output = "The file has been updated.";
      r.result->tool_use_id = id;
      spine.push_back(r);
      ++i;
      continue;
    }
    spine.push_back(e);
  }
  (void)outputs::RepositoryEvidenceBlocked(nullptr, farm.roots[0], spine, res);  // warms the cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(outputs::RepositoryEvidenceBlocked(nullptr, farm.roots[0], spine, res));
  }
  state.counters["events"] = static_cast<double>(spine.size());
}
BENCHMARK(BM_RepositoryEvidenceBlocked)->Unit(benchmark::kMillisecond);

}  // namespace
