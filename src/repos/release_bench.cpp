// What reached the default branch since the newest release, on a clone
// with 1,000 tags and 200 remote-tracking refs: a remembered answer (both
// release keys built, then looked up) against asking git afresh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "repos/git_memos.h"
#include "repos/release.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

struct Clone {
  testing::TempDir tmp;
  std::string dir;
  Clone() : dir(tmp.Sub("clone")) {
    ::setenv("HOME", tmp.path().c_str(), 1);
    const std::string up = tmp.Sub("up");
    testing::InitRepo(up);
    for (int i = 0; i < 10; ++i)
      testing::Git(up, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
    for (int i = 0; i < 1000; ++i)
      testing::Git(up, {"tag", "v1." + std::to_string(i / 10) + "." + std::to_string(i % 10)});
    for (int i = 0; i < 199; ++i)
      testing::Git(up, {"branch", "b" + std::to_string(i)});
    testing::Git(tmp.path(), {"clone", "-q", "--no-tags", up, dir});
    testing::Git(dir, {"fetch", "-q", "--tags"});
    // Loose refs, as a fetch leaves them.
  }
};

Clone& TheClone() {
  static Clone* c = new Clone();
  return *c;
}

void BM_ReleaseHit(benchmark::State& state) {
  const std::string& dir = TheClone().dir;
  if (!outputs::MergedSinceRelease(Context::Background(), dir, nullptr)) std::abort();
  for (auto _ : state) {
    Result<outputs::Release> r = outputs::MergedSinceRelease(Context::Background(), dir, nullptr);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReleaseHit)->Unit(benchmark::kMicrosecond);

void BM_ReleaseMiss(benchmark::State& state) {
  const std::string& dir = TheClone().dir;
  for (auto _ : state) {
    outputs::ReleaseMemo().Store(dir, "", {});  // forgets the answer
    Result<outputs::Release> r = outputs::MergedSinceRelease(Context::Background(), dir, nullptr);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReleaseMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
