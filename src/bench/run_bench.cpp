// One default run on an owner-mac fixture, its table beside the median of
// 100 ping round trips on the same kind of child. Figures only; needs the
// built kesh binary (KESH_BENCH_BIN, else the one built beside this bench).
// As `kesh bench --fixture` does, each child runs on a copy of the
// fixture's state folder and reads the fixture's transcripts in place: a
// copy of the whole fixture would move the transcripts away from the paths
// its registry records, and the daemon would find every one anew.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/path.h"
#include "base/time.h"
#include "bench/client.h"
#include "bench/guard.h"
#include "bench/run.h"
#include "statefixture/generate.h"
#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

// The fixture's layout with its state folder copied to state.
Paths PathsOf(const std::string& fixture, const std::string& state, const std::string& log) {
  Paths p;
  p.Layout = statefixture::Of(fixture);
  p.Layout.StateDir = state;
  p.Socket = path::Join(state, "k.sock");
  p.Log = log;
  return p;
}

const char* BenchBin() {
  if (const char* bin = std::getenv("KESH_BENCH_BIN"); bin != nullptr && *bin != '\0') return bin;
#ifdef KESH_BINARY
  return KESH_BINARY;
#else
  return "kesh";
#endif
}

void BM_DefaultRunOwnerMac(benchmark::State& state) {
  const char* bin = BenchBin();
  testing::TempDir dir;
  const std::string fx = dir.Sub("fx");
  if (!statefixture::Generate(fx, Now(), statefixture::OwnerMac())) {
    state.SkipWithError("generate failed");
    return;
  }
  for (auto _ : state) {
    // The ping reference on a child of its own copy.
    const std::string fx_state = statefixture::Of(fx).StateDir;
    const std::string ping_copy = dir.Sub("ping");
    (void)CopyState(fx_state, ping_copy);
    kesh::Result<std::unique_ptr<Child>> c = StartChild(bin, PathsOf(fx, ping_copy, dir.Sub("ping.log")));
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    kesh::Result<Duration> open = (*c)->WaitSocket(kStartTimeout);
    std::vector<Duration> pings;
    if (open) {
      kesh::Result<Client> cl = Client::Dial(path::Join(ping_copy, "k.sock"), 5 * kSecond);
      for (int i = 0; cl && i < 100; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!cl->SendText(R"({"type":"ping"})")) break;
        kesh::Result<Line> l = cl->ReadLine(t0 + std::chrono::seconds(10));
        if (!l) break;
        pings.push_back(std::chrono::duration_cast<Duration>(l->At - t0));
      }
    }
    (void)(*c)->Stop(10 * kSecond);
    const Summary ping = Summarize(pings);

    const std::string copy = dir.Sub("copy");
    (void)CopyState(fx_state, copy);
    Options o = DefaultOptions();
    o.Bin = bin;
    o.Paths = PathsOf(fx, copy, dir.Sub("run.log"));
    auto [rep, st] = bench::Run(o);
    std::printf("%s", rep.Table().c_str());
    if (!st) std::printf("run: %s\n", st.error().text().c_str());
    std::printf("ping: n %lld, p50 %s, max %s; StartChild to socket open %s\n",
                static_cast<long long>(ping.N), Ms(ping.P50).c_str(), Ms(ping.Max).c_str(),
                open ? Ms(*open).c_str() : "failed");
  }
}
BENCHMARK(BM_DefaultRunOwnerMac)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kesh::bench
