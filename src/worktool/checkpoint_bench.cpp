// Finding a checkpoint among a repository's worktrees, beside the one
// worktree listing it cannot do without.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "repos/worktrees.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "worktool/checkpoint.h"

namespace {

using kesh::testing::Git;

// A main checkout with 8 linked worktrees; the checkpoint is committed in
// three of them, the same new copy in two and another in the third's
// branch named by the caller.
struct BenchRepo {
  BenchRepo() {
    main = dir.Sub("main");
    kesh::testing::InitRepo(main);
    for (int i = 0; i < 8; ++i) {
      const std::string w = dir.Sub("w" + std::to_string(i));
      Git(main, {"worktree", "add", "-q", "-b", "b" + std::to_string(i), w});
      if (i < 3) {
        kesh::testing::WriteFile(w + "/notes/T-7.md", i == 0 ? "mine\n" : "shared\n");
        Git(w, {"add", "--", "notes/T-7.md"});
        Git(w, {"commit", "-q", "-m", "checkpoint"});
      }
    }
    caller = dir.Sub("w0");
  }
  kesh::testing::TempDir dir;
  std::string main, caller;
};

BenchRepo& Repo() {
  static BenchRepo repo;
  return repo;
}

void BM_LocateCheckpoint(benchmark::State& state) {
  BenchRepo& r = Repo();
  for (auto _ : state) {
    auto ref = kesh::worktool::locateCheckpoint(kesh::Context::Background(), "handoff", r.caller, r.caller,
                                                "notes/T-7.md");
    if (!ref) state.SkipWithError(ref.error().text().c_str());
    benchmark::DoNotOptimize(ref);
  }
}
BENCHMARK(BM_LocateCheckpoint)->Unit(benchmark::kMillisecond);

void BM_LocateCheckpointSearch(benchmark::State& state) {
  BenchRepo& r = Repo();
  for (auto _ : state) {
    // Refused as ambiguous once every checkout is searched.
    auto ref = kesh::worktool::locateCheckpoint(kesh::Context::Background(), "handoff", r.caller, "",
                                                "notes/T-7.md");
    benchmark::DoNotOptimize(ref);
  }
}
BENCHMARK(BM_LocateCheckpointSearch)->Unit(benchmark::kMillisecond);

void BM_WorktreeList(benchmark::State& state) {
  BenchRepo& r = Repo();
  for (auto _ : state) {
    auto list = kesh::outputs::WorktreesContext(kesh::Context::Background(), r.caller);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_WorktreeList)->Unit(benchmark::kMillisecond);

// The git children one search starts, counted by a git wrapper on PATH.
void BM_LocateCheckpointGitChildren(benchmark::State& state) {
  BenchRepo& r = Repo();
  const std::string bin = r.dir.Sub("bin"), log = r.dir.Sub("git-calls");
  const std::string real = std::string(kesh::TrimSpace(Git(r.main, {"--exec-path"}))) + "/git";
  kesh::testing::WriteFile(bin + "/git", "#!/bin/sh\necho x >> " + log + "\nexec " + real + " \"$@\"\n");
  ::chmod((bin + "/git").c_str(), 0700);
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  double children = 0;
  for (auto _ : state) {
    ::unlink(log.c_str());
    auto ref = kesh::worktool::locateCheckpoint(kesh::Context::Background(), "handoff", r.caller, "",
                                                "notes/T-7.md");
    benchmark::DoNotOptimize(ref);
    std::ifstream in(log);
    children = static_cast<double>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  ::setenv("PATH", saved.c_str(), 1);
  state.counters["git_children"] = children;
}
BENCHMARK(BM_LocateCheckpointGitChildren)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
