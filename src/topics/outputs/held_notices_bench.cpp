// The deliverable sessions of 500 held notices for 50 agents over 2,000
// registry sessions; beside it in the same run, the notice store's read of
// the same 500 notices.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "forge/notices.h"
#include "registry/model.h"
#include "topics/outputs/held_notices.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;

// A fixed clock keeps the share of live and deliverable sessions the same in every run.
const Time kBenchT0 = FromUnix(1'800'000'000);

struct HeldBenchState {
  std::string dir;
  registry::State reg;
  std::map<std::string, std::vector<outputs::HeldNotice>> byAgent;

  // Builds 2,000 sessions, 40 for each of 50 agents, with starts spread over zero to six hours
  // before the fixed time. The same 500 notices go into the map and into the store on disk, so
  // both benchmarks work on equal data.
  HeldBenchState() {
    dir = (fs::temp_directory_path() / ("kesh-held-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    for (int i = 0; i < 2000; ++i) {
      registry::Session s;
      s.ID = "ses_" + std::to_string(i);
      s.AgentID = "agt_a" + std::to_string(i % 50);
      s.NativeID = "nat-" + std::to_string(i);
      s.StartedAt = kBenchT0 - (i % 7) * kHour;
      // Every third session has ended, which noticeCandidates skips before it looks at any notice.
      if (i % 3 == 0) s.EndedAt = kBenchT0 - kMinute;
      reg.Sessions[s.ID] = std::make_shared<const registry::Session>(s);
    }
    outputs::Notices set;
    // Ten notices per agent. Since 10 divides 50, an agent's notices share one opener start:
    // agents 0, 10, 20, 30 and 40 get the start five hours back, while for the others each live
    // session is checked against all ten in vain.
    for (int i = 0; i < 500; ++i) {
      outputs::HeldNotice n;
      n.AgentID = "agt_a" + std::to_string(i % 50);
      n.Kind = "pr_state";
      n.URL = "https://github.com/octo/app/pull/" + std::to_string(i);
      n.To = "merged";
      n.At = n.Seen = kBenchT0 - kHour;
      n.Created = kBenchT0 - kHour;
      // Most notices wait for a session newer than every one held.
      n.OpenerStarted = kBenchT0 - (i % 10 == 0 ? 5 : 0) * kHour;
      // No session carries these ids, so a session is not ruled out for being an opener.
      n.Openers = {{.Session = "ses_x" + std::to_string(i)}, {.Native = "nat-x" + std::to_string(i)}};
      byAgent[n.AgentID].push_back(n);
      set.Held.push_back(n);
    }
    (void)outputs::NewNotices(dir).Update(kBenchT0, [&](outputs::Notices& n) { n = set; });
  }
  ~HeldBenchState() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

HeldBenchState& Held() {
  // Built on first use and shared by both benchmarks, so the setup runs once and its folder is
  // removed at exit.
  static HeldBenchState s;
  return s;
}

void BM_NoticeCandidates(benchmark::State& state) {
  HeldBenchState& h = Held();
  for (auto _ : state) benchmark::DoNotOptimize(topics::outputs::noticeCandidates(h.reg, h.byAgent, kBenchT0));
}
BENCHMARK(BM_NoticeCandidates)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NoticeStoreRead(benchmark::State& state) {
  HeldBenchState& h = Held();
  // The store object is made outside the loop, so only the read is timed.
  const outputs::NoticeStore store = outputs::NewNotices(h.dir);
  for (auto _ : state) benchmark::DoNotOptimize(store.Read());
}
BENCHMARK(BM_NoticeStoreRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
