// The poll list over 5,000 detected, 1,000 discovered and 2,000 announced
// pull-request records; beside it in the same run, the hand-off candidates
// of the same state.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "forge/pr_records.h"
#include "outputs/state/state_ops.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// Builds the engine and the synthetic state once, so both benchmarks measure the same records. The
// number ranges overlap on purpose of the mix: many records name a pull request that another
// already named.
struct PollBenchState {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  outputs::State s = outputs::NewState();

  PollBenchState() {
    root = testing_bench::BenchRoot("poll");
    config::Config c = testing_bench::BenchConfig(root);
    e = engine::Engine::New(c);
    testing_bench::QuietScan(*e);
    const Time t0 = FromUnix(1'800'000'000);
    auto url = [](int n) { return "https://github.com/octo/app/pull/" + std::to_string(n); };
    // The numbers run 1 to 3000 and then 1 to 2000 again, so 2000 of the 5000 records repeat an
    // address.
    for (int i = 0; i < 5000; ++i) {
      auto d = std::make_shared<outputs::Detected>();
      d->ID = "d" + std::to_string(i);
      d->Kind = "pull_request";
      d->Ref = url(i % 3000 + 1);
      d->Session = "ses_" + std::to_string(i % 200);
      d->At = t0 + i * kSecond;
      (*s.Detected)[d->ID] = d;
    }
    s.PRDiscoveries.emplace();
    // Covers 2500 to 3499, of which 2500 to 3000 are detected as well.
    for (int i = 0; i < 1000; ++i) {
      auto d = std::make_shared<outputs::PRDiscovery>();
      d->RepositoryID = "remote:github.com/octo/app";
      d->HeadRepositoryID = d->RepositoryID;
      d->Head = "builder/b" + std::to_string(i);
      d->CreatedAt = t0 + i * kMinute;
      (*s.PRDiscoveries)[url(2500 + i)] = d;
    }
    // Covers 3000 to 4999; from 3500 on no other source names them. The references are full
    // addresses, so prURL resolves nothing and the measured call has no alias or reason to write.
    for (int i = 0; i < 2000; ++i) {
      auto a = std::make_shared<outputs::Announced>();
      a->ID = "a" + std::to_string(i);
      a->Kind = "pull_request";
      a->Ref = url(3000 + i);
      a->Session = "ses_" + std::to_string(i % 200);
      a->At = t0 + i * kSecond;
      (*s.Announced)[a->ID] = a;
    }
    s.PRs.emplace();
    // States exist for the odd numbers 1 to 3999.
    for (int i = 0; i < 2000; ++i) {
      outputs::PRState st;
      st.URL = url(1 + i * 2);
      st.State = "open";
      st.Head = "builder/s" + std::to_string(i);
      st.HeadRepositoryID = "remote:github.com/octo/app";
      st.HeadSHA = "abcdef" + std::to_string(1000000 + i);
      st.CreatedAt = t0;
      (*s.PRs)[st.URL] = std::make_shared<const outputs::PRState>(st);
    }
    outputs::Publish(s);
    s.Freeze();
    (void)topics::outputs::prPollURLs(*e, s, outputs::NoHandoffs());  // warms the caches
  }
  ~PollBenchState() {
    // The engine is closed before its folder is removed.
    if (e) (void)e->Close();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built by whichever benchmark runs first. Both ask for it ahead of their timing loop, so the
// setup is not measured.
PollBenchState& PollFixture() {
  static PollBenchState f;
  return f;
}

void BM_PrPollURLs(benchmark::State& state) {
  auto& f = PollFixture();
  for (auto _ : state) {
    auto out = topics::outputs::prPollURLs(*f.e, f.s, outputs::NoHandoffs());
    // Keeps the compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PrPollURLs)->Unit(benchmark::kMillisecond);

void BM_HandoffCandidates(benchmark::State& state) {
  auto& f = PollFixture();
  for (auto _ : state) {
    auto out = topics::outputs::handoffCandidates(&f.s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HandoffCandidates)->Unit(benchmark::kMillisecond);

}  // namespace
