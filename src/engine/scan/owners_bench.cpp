// The owner index over a transcript index of 20,000 files, 5,000 of them
// Codex thread files in chains five deep below 1,000 top-level sessions:
// a full rebuild of the index (one walk and the roots), and a file's owner
// on a memo hit, beside a reference that walks the file's parent chain on
// every call, in the same run.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "config/testing/state_config.h"
#include "engine/scan/owners.h"
#include "engine/scan/transcript_reads.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"

namespace {

constexpr int kOwnersBenchTops = 1000;
constexpr int kOwnersBenchDepth = 5;
constexpr int kOwnersBenchFiles = 20000;

struct OwnersBenchWorld {
  kesh::testing::TempDir dir;
  // The transcript part alone, over a transcript index of its own.
  kesh::Mutex mu;
  kesh::config::Config cfg;
  std::unique_ptr<kesh::txindex::Store> store;
  kesh::engine::EngineTranscripts part;
  std::vector<std::pair<std::string, kesh::txindex::StatePtr>> threads;
  std::string moved;  // a thread file whose parent the rebuild bench toggles
  // Thread id → parent id, for the reference walk.
  std::unordered_map<std::string, std::string, kesh::engine::IDHash, std::equal_to<>> parent;

  OwnersBenchWorld() {
    cfg = kesh::testing::StateConfig(dir.path());
    cfg.ClaudeProjects = dir.path() + "/claude/projects";
    cfg.CodexSessions = dir.path() + "/codex/sessions";
    store = kesh::txindex::Store::Open(cfg.Index, nullptr).store;
    part.Open(kesh::engine::EngineTranscripts::Needs{
        .mu = &mu, .cfg = &cfg, .clock = &kesh::SystemClock(), .index = store.get()});
    kesh::txindex::Store& index = *store;
    int files = 0;
    const auto put = [&](const std::string& p, const std::string& session, const std::string& thread) {
      kesh::txindex::FileState st;
      st.Path = p;
      st.SessionID = session;
      st.ThreadID = thread;
      index.Put(p, st);
      ++files;
      if (!thread.empty()) {
        threads.emplace_back(p, index.Get(p));
        parent[thread] = session;
      }
    };
    for (int t = 0; t < kOwnersBenchTops; ++t) {
      const std::string top = "0199a213-81c0-7800-8aa1-top" + std::to_string(t);
      put(cfg.CodexSessions + "/2026/03/01/rollout-" + top + ".jsonl", top, "");
      std::string up = top;
      for (int d = 0; d < kOwnersBenchDepth; ++d) {
        const std::string id = top + "-t" + std::to_string(d);
        put(cfg.CodexSessions + "/2026/03/01/rollout-" + id + ".jsonl", up, id);
        up = id;
      }
    }
    for (int n = 0; files < kOwnersBenchFiles; ++n) {
      const std::string id = "0199a213-81c0-7800-8aa1-own" + std::to_string(n);
      if (n % 2 == 0) {
        put(cfg.ClaudeProjects + "/-w/" + id + ".jsonl", id, "");
      } else {
        put(cfg.CodexSessions + "/2026/03/02/rollout-" + id + ".jsonl", id, "");
      }
    }
    moved = threads.front().first;
  }
};

OwnersBenchWorld& World() {
  static auto* w = new OwnersBenchWorld();
  return *w;
}

// The owner found by walking the parent chain afresh: the top, or none on
// a loop.
std::string WalkedOwner(const decltype(OwnersBenchWorld::parent)& parent, const std::string& session) {
  std::unordered_set<std::string_view> seen;
  std::string_view x = session;
  for (auto it = parent.find(x); it != parent.end(); it = parent.find(x)) {
    if (!seen.insert(x).second) return "";
    x = it->second;
  }
  return std::string(x);
}

void BM_OwnerIndexRebuild(benchmark::State& state) {
  OwnersBenchWorld& w = World();
  kesh::txindex::Store& index = *w.store;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    // A parent that moves and moves back: the owner generation moves every
    // time, so each use walks again.
    index.Update(w.moved, [&](kesh::txindex::FileState& f) { f.SessionID = flip ? "elsewhere" : w.parent.at(f.ThreadID); });
    flip = !flip;
    state.ResumeTiming();
    std::lock_guard lock(w.mu);
    benchmark::DoNotOptimize(w.part.OwnerIndexLocked());
  }
  state.counters["files"] = static_cast<double>(index.Len());
  state.counters["threads"] = static_cast<double>(w.threads.size());
}
BENCHMARK(BM_OwnerIndexRebuild)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_FileOwnerMemoHit(benchmark::State& state) {
  OwnersBenchWorld& w = World();
  std::lock_guard lock(w.mu);
  w.part.OwnerIndexLocked();
  size_t i = 0;
  for (auto _ : state) {
    const auto& [path, fs] = w.threads[i++ % w.threads.size()];
    benchmark::DoNotOptimize(w.part.FileOwner(path, *fs));
  }
}
BENCHMARK(BM_FileOwnerMemoHit)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_FileOwnerWalkingTheChain(benchmark::State& state) {
  OwnersBenchWorld& w = World();
  size_t i = 0;
  for (auto _ : state) {
    const auto& [path, fs] = w.threads[i++ % w.threads.size()];
    benchmark::DoNotOptimize(WalkedOwner(w.parent, fs->SessionID));
  }
}
BENCHMARK(BM_FileOwnerWalkingTheChain)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
