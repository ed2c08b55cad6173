// Finding the calling session at 5,000 sessions. Every Codex tool call
// reads the registry whole and resolves its transport identity; a verb
// with no clue but its folder walks every session. Each sits beside its
// reference: the read-only snapshot alone, and the sorted session list
// alone, which the walk cannot do without.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/resolve.h"
#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

// The last index, 4999, is odd and therefore a codex session; BM_CodexCheckRead looks that one up.
constexpr int kSessions = 5000;

// Padding to twelve digits keeps the ids at one length: Native(7) ends in 000000000007, and the 36
// characters fit the buffer.
std::string Native(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0199a213-81c0-7800-8aa1-%012d", i);
  return buf;
}

// dir must stay declared before state, whose initializer calls it.
struct Filled {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
};

// Built once, on the first call, and never deleted, so the TempDir destructor does not run while a
// later benchmark still reads the folder.
Filled& Registry5000() {
  static Filled* f = [] {
    auto* out = new Filled;
    auto reg = registry::Registry::New(out->state);
    Status st = reg->Model().Update([](registry::State& s) {
      for (int i = 0; i < kSessions; ++i) {
        const std::string rt = i % 2 ? "codex" : "claude_code";
        const std::string id = registry::SessionID(s.MachineID, rt, Native(i));
        registry::Session ses =
            registry::ObservedSession(id, rt, Native(i), FromUnix(1'700'000'000 + i));
        // One folder per session, so "/work/repo-0" matches a single session and BM_FolderWalk
        // gets "cwd" and not "cwd_ambiguous".
        ses.Cwd = "/work/repo-" + std::to_string(i);
        ses.PID = 100000 + i;
        s.PutSession(std::move(ses));
        s.Touch(id);
      }
      s.MarksComplete();
    });
    // Stops the run here, since timings over a registry that was not filled would mean nothing.
    if (!st) std::abort();
    return out;
  }();
  return *f;
}

void BM_CodexCheckRead(benchmark::State& state) {
  const std::string dir = Registry5000().state;
  const Callers callers = {RuntimeCaller{Native(4999), "", "", true}};
  for (auto _ : state) {
    // Taken inside the loop because the registry read is part of the cost being measured.
    auto st = registry::Registry::SnapshotOf(dir);
    // The empty map keeps variables such as KESH_SESSION in the developer's shell out of the
    // result.
    Resolution r = ResolveSession(*st, "", "", callers, platform::MapEnv({}));
    if (r.how != "transport_metadata") state.SkipWithError("not resolved");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CodexCheckRead)->Unit(benchmark::kMillisecond);

void BM_ReadOnlySnapshotReference(benchmark::State& state) {
  const std::string dir = Registry5000().state;
  for (auto _ : state) benchmark::DoNotOptimize(registry::Registry::ReadSnapshotOf(dir));
}
BENCHMARK(BM_ReadOnlySnapshotReference)->Unit(benchmark::kMillisecond);

void BM_FolderWalk(benchmark::State& state) {
  // Taken once outside the loop, so the timing covers the resolution and not the registry read.
  auto st = registry::Registry::SnapshotOf(Registry5000().state);
  const auto env = platform::MapEnv({});
  for (auto _ : state) {
    Resolution r = ResolveSession(*st, "", "/work/repo-0", {}, env);
    if (r.how != "cwd") state.SkipWithError("not resolved");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FolderWalk)->Unit(benchmark::kMillisecond);

void BM_SortedSessionsReference(benchmark::State& state) {
  auto st = registry::Registry::SnapshotOf(Registry5000().state);
  for (auto _ : state) benchmark::DoNotOptimize(st->SessionsSorted());
}
BENCHMARK(BM_SortedSessionsReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::selfreport
