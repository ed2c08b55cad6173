// The health card's mirror rows over 500 switches and 200 parked writes:
// answered from the cache at an unchanged journal sequence (every gathering
// does this), beside a rebuild from the store.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "issuesync/health_rows.h"
#include "issuesync/testdata/bench_host.h"

namespace {

using namespace kesh;

// Built on the first call and shared by both benchmarks until the process ends. All 500 switches
// point at one target, and the 200 writes hang on one task.
issuesync::testdata::BenchHost& Planted() {
  static issuesync::testdata::BenchHost* h = [] {
    auto* host = new issuesync::testdata::BenchHost();
    const Context bg = Context::Background();
    const std::string target = "remote:github.com/acme/web";
    for (int i = 0; i < 500; ++i) {
      const std::string key = "remote:github.com/acme/repo-" + std::to_string(1000 + i);
      if (!host->store->Capabilities().mirror->RecordMirrorSwitch(bg, host->now, {key, "github", target, "", "/src/" + key})) std::abort();
    }
    work::Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = target;
    d.BySession = "ses_filer";
    d.IdempotencyKey = "bench";
    auto task = host->store->Create(bg, d);
    if (!task) std::abort();
    for (int i = 0; i < 200; ++i) {
      // The index in the idempotency key keeps the 200 writes distinct.
      auto q = host->store->Capabilities().mirror->EnqueueOutbox(bg, nullptr,
                                          {.Task = task->ID, .Key = target, .Op = "comment", .Payload = "{}",
                                           .IdempotencyKey = "comment|bench|" + std::to_string(i)});
      // One failure reported with true as the last argument parks the write, so it shows up among
      // the parked rows checked below.
      if (!q || !host->store->Capabilities().mirror->OutboxFailed(bg, q->ID, "gh said no", host->now, true)) std::abort();
    }
    return host;
  }();
  return *h;
}

void BM_MirrorStatusesCached(benchmark::State& state) {
  auto& h = Planted();
  // Fills the cache before timing starts. The cache only compares sequences for equality, so 7
  // serves as well as another non-negative number, as long as the loop passes the same one.
  auto first = issuesync::mirrorStatuses(h, h.store->Capabilities().mirror, 7);
  if (first->Statuses.size() != 500 || first->Parked.size() != 200) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(issuesync::mirrorStatuses(h, h.store->Capabilities().mirror, 7));
}
BENCHMARK(BM_MirrorStatusesCached);

void BM_MirrorStatusesRebuilt(benchmark::State& state) {
  auto& h = Planted();
  // A sequence of -1 never matches the cache, so each iteration makes all three store reads and
  // builds a new record, whichever benchmark ran first.
  for (auto _ : state) benchmark::DoNotOptimize(issuesync::mirrorStatuses(h, h.store->Capabilities().mirror, -1));
}
BENCHMARK(BM_MirrorStatusesRebuilt)->Unit(benchmark::kMillisecond);

}  // namespace
