// The hook fast path and the full build over a registry of 100, 1,000 and
// 5,000 sessions: ApplyHooks of one spooled event (drain, one registry
// write, commit, journal read), and Snapshot (inputs, rows, fast inputs,
// clock plan). Beside them, the fan-out of one sessions update at 5,000
// sessions through the server's publication to 50 subscribers.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/features.h"
#include "engine/engine.h"
#include "hooks/spool.h"
#include "registry/store.h"
#include "server/server.h"
#include "server/testing/fanout.h"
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

std::unique_ptr<Filled> Fill(int n) {
  auto slot = std::make_unique<Filled>();
  slot->engine = Engine::New(ConfigIn(slot->dir.path()), daemon::WithFeatures());
  hooks::Spool spool(slot->dir.path() + "/hooks.spool");
  Time at = Now();
  for (int i = 0; i < n; ++i) (void)spool.Append(Start("s-" + std::to_string(i), at));
  slot->engine->FastPath().ApplyHooks(Now());
  return slot;
}

// The engine the hook and fan-out benchmarks share: each leaves its events
// behind in it.
Filled& FilledWith(int n) {
  static std::map<int, std::unique_ptr<Filled>> made;
  auto& slot = made[n];
  if (!slot) slot = Fill(n);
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
    benchmark::DoNotOptimize(f.engine->FastPath().ApplyHooks(Now()));
  }
}
BENCHMARK(BM_ApplyHooksOneEvent)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// A fill of its own, made for each run: the build's figure is of n started
// sessions, whatever ran before it.
void BM_Snapshot(benchmark::State& state) {
  std::unique_ptr<Filled> f = Fill(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f->engine->Snapshot(Now()));
}
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// From Broadcast of a build whose sessions topic moved by one hook event to
// the last byte read by every subscriber of that topic, at protocol 0 (the
// whole topic) and 2 (a patch). The two builds alternate so that every
// publication carries one change.
void BM_FanoutOneUpdate(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int protocol = static_cast<int>(state.range(1));
  Filled& f = FilledWith(5000);
  // Every run of this benchmark shares the engine: the same event applied
  // again would move the topic only when a time boundary fell between the
  // two builds. Each run's event moves the session to a folder of its own.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  wire::Snapshot a = f.engine->Snapshot(Now());
  {
    hooks::Spool spool(f.dir.path() + "/hooks.spool");
    hooks::Event e = Start("s-17", Now());
    e.event = "PreToolUse";
    e.tool_name = "Bash";
    e.tool_use_id = "tu-fanout-" + run;
    e.cwd = "/work/repo/fanout-" + run;
    (void)spool.Append(e);
    f.engine->FastPath().ApplyHooks(Now());
  }
  wire::Snapshot b = f.engine->Snapshot(Now());
  if (!a.sessions || !b.sessions || a.sessions.ChangeKey().value_or("") == b.sessions.ChangeKey().value_or("")) {
    state.SkipWithError("the update did not move the sessions topic");
    return;
  }

  testing::TempDir dir;
  server::Server srv(dir.Sub("s/kesh.sock"));
  if (!srv.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { srv.Serve(); });
  Time t0 = FromUnix(1700000000);
  a.read_at = t0;
  srv.PublishFull(a);

  server::CountingSubscribers subs;
  if (!subs.Connect(srv.Addr(), subscribers, "sessions", protocol)) {
    state.SkipWithError("connect failed");
  }
  int64_t expect = subs.size();
  subs.WaitFor(expect);  // the subscription snapshots
  int i = 1;
  auto publish = [&] {
    wire::Snapshot s = (i % 2) ? b : a;
    s.read_at = t0 + i * kSecond;
    ++i;
    srv.Broadcast(s);
    expect += subs.size();
    subs.WaitFor(expect);
  };
  publish();  // settles what the subscribers are owed and the kept records
  for (auto _ : state) publish();

  subs.Stop();
  srv.Close();
  serving.join();
  state.SetItemsProcessed(state.iterations() * subscribers);
}
BENCHMARK(BM_FanoutOneUpdate)
    ->ArgNames({"subscribers", "protocol"})
    ->ArgsProduct({{50}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesh::engine
