// A remembered recent-commits log (its head-log key built, then looked up)
// against running the git log it stands for, on a repository with 200
// loose refs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "repos/git_keys.h"
#include "repos/git_memos.h"
#include "repos/git_runner.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

struct BenchRepo {
  testing::TempDir tmp;
  std::string dir;
  BenchRepo() : dir(tmp.Sub("repo")) {
    ::setenv("HOME", tmp.path().c_str(), 1);
    testing::InitRepo(dir);
    for (int i = 0; i < 30; ++i)
      testing::Git(dir, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
    for (int i = 0; i < 200; ++i)
      testing::Git(dir, {"update-ref", "refs/heads/b" + std::to_string(i), "HEAD"});
  }
};

BenchRepo& Repo() {
  static BenchRepo* r = new BenchRepo();
  return *r;
}

void BM_MemoHit(benchmark::State& state) {
  const std::string& dir = Repo().dir;
  const std::string path = dir + std::string(1, '\0') + "20";
  const std::string key = outputs::HeadLogKey(dir);
  if (key.empty()) std::abort();
  outputs::HeadLogMemo().Store(path, key, "log");
  for (auto _ : state) {
    auto [text, hit] = outputs::HeadLogMemo().Lookup(path, {outputs::HeadLogKey(dir)});
    if (!hit) std::abort();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MemoHit)->Unit(benchmark::kMicrosecond);

void BM_HandoffsKey(benchmark::State& state) {
  const std::string& dir = Repo().dir;
  for (auto _ : state) benchmark::DoNotOptimize(outputs::HandoffsKey(dir));
}
BENCHMARK(BM_HandoffsKey)->Unit(benchmark::kMicrosecond);

void BM_GitLog(benchmark::State& state) {
  const std::string& dir = Repo().dir;
  for (auto _ : state) {
    Result<std::string> out = outputs::RunGit(dir, {"log", "-n", "20", "--format=%h%x00%B%x01"});
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitLog)->Unit(benchmark::kMicrosecond);

}  // namespace
