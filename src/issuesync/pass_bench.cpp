// The issue pass between due times: with 20 sendable repositories and no
// write due it asks the store for one due write per repository; with none
// it is one comparison.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "issuesync/pass.h"
#include "issuesync/testdata/bench_host.h"

namespace {

using namespace kesh;

const issuesync::PassSettings kBenchSettings{3, 5 * kMinute, ""};

void BM_PollIssuesBetweenDueTimes(benchmark::State& state) {
  issuesync::testdata::BenchHost h;
  const Context bg = Context::Background();
  std::vector<std::string> keys;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string key = "remote:github.com/acme/repo-" + std::to_string(100 + i);
    if (!h.store->Capabilities().mirror->RecordMirrorSwitch(bg, h.now, {key, "github", key, "", "/src/" + key})) std::abort();
    keys.push_back(key);
  }
  h.mem.issuePoll.setSendable(keys);
  h.mem.issuePoll.setNextDue(h.now + kHour);
  for (auto _ : state) benchmark::DoNotOptimize(issuesync::PollIssues(h, bg, h.now, kBenchSettings));
}
BENCHMARK(BM_PollIssuesBetweenDueTimes)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
