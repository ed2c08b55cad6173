// The outbox sender over 20 repositories, each with 30 queued closes of a
// task with no issue yet: every row waits, so the step costs store reads
// only, never a GitHub call. With assign:1 the rows are "assign" rows, which
// wait without reading the link: what is left is the due reads alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "issuesync/sender.h"
#include "issuesync/testdata/bench_host.h"
#include "work/verbs.h"

namespace {

using namespace kesh;

void BM_SendOutboxWaitingRows(benchmark::State& state) {
  issuesync::testdata::BenchHost h;
  const Context bg = Context::Background();
  for (int i = 0; i < 20; ++i) {
    const std::string key = "remote:github.com/acme/repo-" + std::to_string(100 + i);
    work::Draft d;
    d.Title = "Tidy the build " + std::to_string(i);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = key;
    d.BySession = "ses_filer";
    d.IdempotencyKey = "bench-" + std::to_string(i);
    auto t = h.store->Create(bg, d);
    if (!t) std::abort();
    if (!h.store->Capabilities().mirror->RecordMirrorSwitch(bg, h.now, {key, "github", key, "", "/src/" + key})) std::abort();
    if (!h.store->Capabilities().mirror->RecordMirrorPoll(bg, key, {.GateReason = "", .GatedAt = h.now})) std::abort();
    for (int j = 0; j < 30; ++j) {
      work::OutboxRow row{.Task = t->ID, .Key = key, .Op = state.range(0) ? "assign" : "close", .Payload = "{}",
                          .IdempotencyKey = "close|" + t->ID + "|e" + std::to_string(j)};
      if (!h.store->Capabilities().mirror->EnqueueOutbox(bg, nullptr, row)) std::abort();
    }
  }
  auto rows = h.store->Capabilities().mirror->MirrorRepos(bg, false);
  if (!rows || rows->size() != 20) std::abort();
  for (auto _ : state) {
    auto [sent, left] = issuesync::sendOutbox(h, bg, *h.store->Capabilities().mirror, *rows, 3, h.now);
    if (sent || left != 3) std::abort();
    benchmark::DoNotOptimize(left);
  }
}
BENCHMARK(BM_SendOutboxWaitingRows)->ArgName("assign")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
