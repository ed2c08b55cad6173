// The announced fold over 5,000 announced pull requests inside the horizon,
// all already decided; beside it in the same run, the snapshot read alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "topics/outputs/announced_fold.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;

struct AnnFoldBenchState {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  Time now;

  AnnFoldBenchState() {
    root = (fs::temp_directory_path() / ("kesh-annfold-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/claude/projects");
    fs::create_directories(root + "/codex/sessions");
    fs::create_directories(root + "/state");
    config::Config c;
    c.StateDir = root + "/state";
    c.Index = c.StateDir + "/index.gob";
    c.Prices = c.StateDir + "/prices.toml";
    c.ClaudeProjects = root + "/claude/projects";
    c.CodexSessions = root + "/codex/sessions";
    c.CodexIndex = root + "/codex/session_index.jsonl";
    e = engine::Engine::New(c);
    {
      topics::outputs::ScanState& st = topics::outputs::StateOf(*e);
      std::lock_guard lock(st.mu);
      st.say = [](std::string_view) {};
    }
    now = SystemClock().Now();
    auto* handle = dynamic_cast<engine::OutputsStore*>(e->Outputs());
    (void)handle->store().Update([&](outputs::State& s) {
      if (!s.Announced) s.Announced.emplace();
      for (int i = 0; i < 5000; ++i) {
        auto a = std::make_shared<outputs::Announced>();
        a->ID = "a" + std::to_string(i);
        a->Kind = "pull_request";
        a->Ref = "https://github.com/octo/app/pull/" + std::to_string(i + 1);
        a->Session = "ses_" + std::to_string(i % 200);
        a->At = now - (i % 100) * kMinute;
        (*s.Announced)[a->ID] = a;
        s.Mark("announced", a->ID);
      }
    });
    (void)topics::outputs::foldAnnouncedPRs(*e, now);  // decides every one
  }
  ~AnnFoldBenchState() {
    if (e) (void)e->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

AnnFoldBenchState& AnnFoldFixture() {
  static AnnFoldBenchState f;
  return f;
}

void BM_FoldAnnouncedPRsAllDecided(benchmark::State& state) {
  auto& f = AnnFoldFixture();
  for (auto _ : state) benchmark::DoNotOptimize(topics::outputs::foldAnnouncedPRs(*f.e, f.now));
}
BENCHMARK(BM_FoldAnnouncedPRsAllDecided)->Unit(benchmark::kMillisecond);

void BM_AnnouncedSnapshotAlone(benchmark::State& state) {
  auto& f = AnnFoldFixture();
  auto* handle = dynamic_cast<engine::OutputsStore*>(f.e->Outputs());
  for (auto _ : state) {
    (void)handle->store().ReloadIfChangedOnDisk();
    auto s = handle->store().Snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AnnouncedSnapshotAlone)->Unit(benchmark::kMillisecond);

}  // namespace
