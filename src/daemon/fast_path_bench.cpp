// The hook fast path and the full build over a registry of 100, 1,000 and
// 5,000 sessions: ApplyHooks of one spooled event (drain, one registry
// write, commit, journal read), and Snapshot (inputs, rows, fast inputs,
// clock plan).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "daemon/features.h"
#include "engine/engine.h"
#include "hooks/spool.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "config/testing/state_config.h"

namespace kesh::engine {
namespace {

config::Config ConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

hooks::Event Start(const std::string& native, Time at) {
  hooks::Event e;
  e.event = "SessionStart";
  e.runtime = "claude_code";
  e.at = at;
  e.session_id = native;
  e.cwd = "/work/repo";
  return e;
}

struct Filled {
  testing::TempDir dir;
  std::unique_ptr<Engine> engine;
};

Filled& FilledWith(int n) {
  static std::map<int, std::unique_ptr<Filled>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Filled>();
  slot->engine = Engine::New(ConfigIn(slot->dir.path()), daemon::WithFeatures());
  hooks::Spool spool(slot->dir.path() + "/hooks.spool");
  Time at = Now();
  for (int i = 0; i < n; ++i) (void)spool.Append(Start("s-" + std::to_string(i), at));
  slot->engine->ApplyHooks(Now());
  return *slot;
}

void BM_ApplyHooksOneEvent(benchmark::State& state) {
  Filled& f = FilledWith(static_cast<int>(state.range(0)));
  hooks::Spool spool(f.dir.path() + "/hooks.spool");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hooks::Event e = Start("s-" + std::to_string(i++ % state.range(0)), Now());
    e.event = "PreToolUse";
    e.tool_name = "Bash";
    e.tool_use_id = "tu-" + std::to_string(i);
    (void)spool.Append(e);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.engine->ApplyHooks(Now()));
  }
}
BENCHMARK(BM_ApplyHooksOneEvent)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  Filled& f = FilledWith(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->Snapshot(Now()));
}
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::engine
