// The app's task detail of a task naming 24 artifacts (12 files in one of a
// repository's 10 worktrees, 12 links), beside the store's bounded detail
// read alone in the same run: the difference is what this side adds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "registry/model.h"
#include "testing/temp_dir.h"
#include "topics/work/work_detail.h"
#include "work/store.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// Runs git through the shell and aborts on a nonzero status, so no benchmark runs on a half-built
// repository. The identity is passed with `-c`, so commits need no configured user. `dir` sits in
// single quotes and must not contain one; `args` reaches the shell as written.
void WdbGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

struct DetailBench {
  DetailBench() {
    const std::string main = tmp.Sub("app");
    std::filesystem::create_directories(main);
    WdbGit(main, "init -q -b main");
    // Only records the URL; nothing is fetched. It names the same repository as the draft's
    // `Repository` below.
    WdbGit(main, "remote add origin https://github.com/octo/app.git");
    testing::WriteFile(main + "/AGENTS.md", "agents");
    WdbGit(main, "add -A");
    WdbGit(main, "commit -q -m one");
    // Runs after the commit, which gives the new branches a starting point. Nine added trees (1 to
    // 9) and the main one make ten.
    for (int i = 1; i < 10; ++i)
      WdbGit(main, "worktree add -q -b b" + std::to_string(i) + " '" + tmp.Sub("wt" + std::to_string(i)) + "'");
    std::string description = "Touches";
    for (int i = 0; i < 12; ++i) {
      const std::string f = "docs/part" + std::to_string(i) + ".md";
      // The files exist in `wt3` alone, so a lookup in any other tree misses.
      testing::WriteFile(tmp.Sub("wt3") + "/" + f, "x");
      // Each pass adds one path and one link: 12 × 2 = 24 references, exactly
      // `kDetailMaxArtifacts` and one below `kDetailMaxTextRefs`.
      description += " " + f + " https://example.com/page" + std::to_string(i);
    }
    auto s = work::SQLite::Open(tmp.Sub("work.db"), work::Options{});
    if (!s) std::abort();
    store = std::move(*s);
    work::Draft d;
    d.Title = "Write the parts";
    d.Summary = "The parts get written.";
    d.Description = description + ".";
    d.Assignment = "builder";
    d.Repository = "remote:github.com/octo/app";
    d.BySession = "ses_filer";
    d.IdempotencyKey = "parts";
    auto t = store->Create(Context::Background(), d);
    if (!t) std::abort();
    task = t->ID;
    auto reg = std::make_shared<registry::State>();
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_builder";
    a->Name = "builder";
    a->Declared = true;
    // The agent's name matches the draft's assignment, and this path ties it to the repository
    // made above.
    a->DeclaredIn = main + "/AGENTS.md";
    reg->Agents[a->ID] = a;
    // A borrowed pointer: `store` keeps ownership and must outlive every use of `in`.
    in.store = store.get();
    in.reg = reg;
  }
  testing::TempDir tmp;
  std::unique_ptr<work::SQLite> store;
  std::string task;
  q::workDetailInputs in;
};

DetailBench& Bench() {
  // Built on first use, shared by both benchmarks and never deleted, so the setup is paid once,
  // outside the timed loops.
  static DetailBench* b = new DetailBench();
  return *b;
}

void BM_WorkDetail(benchmark::State& st) {
  DetailBench& b = Bench();
  for (auto _ : st) {
    q::workDetailAnswer a = q::workDetailWith(Context::Background(), b.task, b.in);
    // An answer with fewer artifacts would time less work, so the run is marked failed instead of
    // reporting a figure.
    if (a.status != "ok" || !a.detail || !a.detail->Artifacts.Items || a.detail->Artifacts.Items->size() != 24) {
      st.SkipWithError("the detail did not hold 24 artifacts");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_WorkDetail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDetailAlone(benchmark::State& st) {
  DetailBench& b = Bench();
  for (auto _ : st) {
    Result<work::Detail> d = b.store->ReadDetail(Context::Background(), b.task);
    if (!d) {
      st.SkipWithError("the store's detail read failed");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ReadDetailAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
