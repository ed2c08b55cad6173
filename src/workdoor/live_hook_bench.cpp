// The live hook over a registry of 2,000 sessions, beside a bare snapshot
// read of the same file: with the kept read warm, and right after the
// registry's files change.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/path.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "workdoor/door.h"

namespace kesh::workdoor {
namespace {

constexpr int kSessions = 2000;

struct BenchRegistry {
  testing::TempDir dir;
  std::string last_id;
  int64_t stamp = 0;

  BenchRegistry() {
    auto r = registry::Registry::New(dir.path());
    const Time now = Now();
    Status st = r->Model().Update([&](registry::State& state) {
      for (int i = 0; i < kSessions; ++i) {
        registry::Session s;
        char id[32];
        std::snprintf(id, sizeof id, "ses_%012x", i + 1);
        s.ID = id;
        s.Runtime = i % 2 ? "codex" : "claude_code";
        s.NativeID = "native-" + s.ID;
        s.Cwd = "/src/repo-" + std::to_string(i % 40);
        s.StartedAt = now - kHour;
        s.LastEventAt = now - kMinute;
        state.PutSession(s);
        state.Touch(s.ID);
        last_id = s.ID;
      }
    });
    if (!st) std::abort();
    (void)r->Close();
    stamp = UnixNano(now) / 1'000'000'000 - 3600;
    Age();
  }
  // Moves the files' times back by a new amount each call: their key
  // changes, and they are old enough to be kept.
  void Age() {
    ++stamp;
    for (const char* name : {"registry.db", "registry.db-wal"}) {
      const std::string p = path::Join({dir.path(), name});
      timespec t[2] = {{stamp, 0}, {stamp, 0}};
      (void)::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  }
  config::Config Cfg() const {
    config::Config cfg;
    cfg.StateDir = dir.path();
    cfg.EndAfter = kHour;
    return cfg;
  }
};

BenchRegistry& Reg() {
  static BenchRegistry* r = new BenchRegistry;
  return *r;
}

void BM_BareSnapshotOf(benchmark::State& state) {
  BenchRegistry& r = Reg();
  for (auto _ : state) benchmark::DoNotOptimize(registry::Registry::SnapshotOf(r.dir.path()));
}
BENCHMARK(BM_BareSnapshotOf)->Unit(benchmark::kMillisecond);

void BM_LiveHookWarm(benchmark::State& state) {
  BenchRegistry& r = Reg();
  auto live = LiveSessionHook(r.Cfg());
  if (!live(r.last_id)) state.SkipWithError("the session should be live");
  for (auto _ : state) benchmark::DoNotOptimize(live(r.last_id));
}
BENCHMARK(BM_LiveHookWarm)->Unit(benchmark::kMillisecond);

void BM_LiveHookAfterChange(benchmark::State& state) {
  BenchRegistry& r = Reg();
  auto live = LiveSessionHook(r.Cfg());
  for (auto _ : state) {
    r.Age();
    benchmark::DoNotOptimize(live(r.last_id));
  }
}
BENCHMARK(BM_LiveHookAfterChange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::workdoor
