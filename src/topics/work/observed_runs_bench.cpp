// One observe round over 200 live root runs working in 20 real git
// worktrees, the git memo warm: a backstop round that reads every run, and
// a round with no wants and no backstop that reads none.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/work/observed_runs.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;
namespace fs = std::filesystem;

// Builds the whole world in its constructor: the repositories first, then the engine, then the
// sessions and rows, then one attach and one round that leave every run with a reading. The
// engine's observer factory and clock capture this object, so it must stay at one address for as
// long as the engine lives.
struct ObsBench {
  kesh::testing::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  std::unique_ptr<engine::Engine> e;
  std::vector<wire::Run> rows;
  // The observer's clock returns this field, so moving it in a benchmark moves the time passed to
  // the round and the observer's own time together.
  Time now = FromUnix(1790000000);

  ObsBench() {
    const std::string projects = root + "/projects";
    fs::create_directories(projects + "/p");
    std::vector<std::string> folders;
    for (int r = 0; r < 20; r++) {
      const std::string repo = root + "/repo" + std::to_string(r);
      const std::string wt = root + "/wt" + std::to_string(r);
      kesh::testing::InitRepo(repo);
      kesh::testing::Git(repo, {"worktree", "add", "-q", "-b", "work", wt});
      kesh::testing::WriteFile(wt + "/a.txt", "a\n");
      kesh::testing::Git(wt, {"add", "a.txt"});
      kesh::testing::Git(wt, {"commit", "-q", "-m", "a change"});
      folders.push_back(wt);
    }
    config::Config cfg = kesh::testing::StateConfig(root + "/state");
    cfg.ClaudeProjects = projects;
    e = engine::Engine::New(cfg);
    q::ObservedOf(*e).makeObserver = [this, projects](engine::Engine&) {
      auto o = std::make_unique<observed::Observer>(txread::Roots({projects}), [this] { return now; });
      const char* p = std::getenv("PATH");
      // Git gets a fixed environment with HOME in the temp folder and no system or global config,
      // so the settings of the machine's user do not change what is read or how long it takes.
      o->Git.Env = {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + root, "GIT_CONFIG_NOSYSTEM=1",
                    "GIT_CONFIG_GLOBAL=/dev/null"};
      return o;
    };
    registry::Registry* reg = e->Reg();
    const std::string machine = reg->Model().Snapshot()->MachineID;
    (void)reg->Model().Update([&](registry::State& st) {
      for (int i = 0; i < 200; i++) {
        const std::string native = "native-" + std::to_string(i);
        const std::string id = registry::SessionID(machine, "claude_code", native);
        const std::string transcript = projects + "/p/" + native + ".jsonl";
        kesh::testing::WriteFile(transcript, "{}\n");
        registry::Session s = registry::ObservedSession(id, "claude_code", native, now);
        s.TranscriptPath = transcript;
        // Ten runs share each worktree: runs 0, 20, 40 and so on to 180 all work in wt0.
        s.Cwd = folders[i % folders.size()];
        st.PutSession(s);
        st.Touch(id);
        wire::Run r;
        r.id = id;
        r.live = true;
        r.runtime = "claude_code";
        rows.push_back(r);
      }
    });
    auto tree = std::make_shared<const std::vector<wire::Run>>(rows);
    // The attach comes before the round because it hands the engine the list of runs; the rows
    // carry live set, which lets the round read them.
    e->WithLock([&] { (void)q::observedAttachLocked(*e, nullptr, tree, now); });
    // Every run has a reading, the memo is warm.
    (void)q::observeRound(*e, Context::Background(), now, {}, true);
  }
};

ObsBench& World() {
  // Built once, at the first call, and never deleted. Both benchmarks call this before their loop,
  // so the costly setup stays out of the timed part.
  static ObsBench* w = new ObsBench();
  return *w;
}

void BM_ObserveRoundBackstop200Runs(benchmark::State& state) {
  ObsBench& w = World();
  for (auto _ : state) {
    // A backstop reads a run again only after a minute, so each pass steps 61 seconds; with the
    // time left still, later passes would find nothing due.
    w.now += std::chrono::seconds(61);
    benchmark::DoNotOptimize(q::observeRound(*w.e, Context::Background(), w.now, {}, true));
  }
}
BENCHMARK(BM_ObserveRoundBackstop200Runs)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ObserveRoundNoWants(benchmark::State& state) {
  ObsBench& w = World();
  for (auto _ : state) {
    benchmark::DoNotOptimize(q::observeRound(*w.e, Context::Background(), w.now, {}, false));
  }
}
BENCHMARK(BM_ObserveRoundNoWants)->Unit(benchmark::kMicrosecond);

}  // namespace
