// What a read of the workspaces file costs: LoadCached of an unchanged
// 50-workspace file (the repository scan, the work tool and the mirror
// call it constantly) beside a full Load of the same file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "testing/temp_dir.h"
#include "workspaces/store.h"

namespace {

using namespace kesh;

struct Fixture {
  testing::TempDir tmp;
  std::string state = tmp.Sub("state");

  Fixture() {
    workspaces::Store s;
    s.Version = workspaces::Version;
    const workspaces::LocalTime now = workspaces::AtLocal(FromUnix(1767225600, 123456789));
    for (int i = 0; i < 50; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "ws:%08x", i);
      workspaces::Workspace ws{key, std::nullopt, "Workspace " + std::to_string(i), {}, now, now};
      for (int r = 0; r < 4; ++r) {
        ws.Repositories.push_back("remote:github.com/owner/repo-" + std::to_string(i * 4 + r));
      }
      if (i % 5 == 0) ws.Mirror = workspaces::Mirror{"github", ws.Repositories[0]};
      s.Workspaces.push_back(std::move(ws));
      s.Kept.push_back({"remote:github.com/owner/kept-" + std::to_string(i), now});
    }
    if (!workspaces::Save(state, s)) std::abort();
  }
};

Fixture& Fix() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_LoadCachedUnchanged(benchmark::State& st) {
  Fixture& f = Fix();
  (void)workspaces::LoadCached(f.state);  // fills the cache
  for (auto _ : st) {
    auto s = workspaces::LoadCached(f.state);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadCachedUnchanged);

void BM_Load(benchmark::State& st) {
  Fixture& f = Fix();
  for (auto _ : st) {
    auto s = workspaces::Load(f.state);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Load);

}  // namespace
