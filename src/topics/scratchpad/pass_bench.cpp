// The final step's merge and publication, the part of a pass that holds the
// engine's main lock: 50 repositories of 100 lines each, none changed by a
// logged mark or a seen time, so no page is built again. The median of the
// repetitions is the figure. The pages come projected and keyed, as the
// pass hands them to the final step.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/pass.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

const kesh::Time kNow = kesh::FromUnix(1'800'000'000);
constexpr int kRepos = 50;
constexpr int kLines = 100;

scratchpadPassResult PassResult() {
  static const char* kSections[] = {"promise", "still_open", "not_proven", "paused", "by_hand", "accepted"};
  scratchpadPassResult res;
  res.person = "owner";
  for (int r = 0; r < kRepos; ++r) {
    scratchpadInputs in;
    in.RepoID = "remote:github.com/acme/r" + std::to_string(100 + r);
    in.Now = kNow;
    scratchpadPage page;
    page.RepositoryID = in.RepoID;
    page.CheckedAt = kNow;
    for (const char* kind : kSections) page.Sections.push_back({.Kind = kind, .Title = std::string(kind)});
    for (int i = 0; i < kLines; ++i) {
      scratchpadEntry e;
      e.ID = "answer:" + std::to_string(r * 1000 + i);
      e.Headline = "headline " + std::to_string(i);
      e.Words = "the words said for line " + std::to_string(i);
      e.Group = i % 7 ? "" : "g" + std::to_string(i % 3);
      e.FirstSeen = kNow - i * kesh::kMinute;
      e.Actions = {"pin", "dismiss", "kept"};
      page.Markable[e.ID] = {.Section = kSections[i % 6], .CheckVersion = "v1", .Words = e.Words,
                             .Actions = e.Actions};
      auto& sec = page.Sections[static_cast<size_t>(i % 6)];
      (i % 11 ? sec.Items : sec.Waiting).push_back(std::move(e));
    }
    res.inputs.push_back(std::move(in));
    res.pages.push_back(std::move(page));
  }
  return res;
}

void BM_ScratchpadFinalMerge(benchmark::State& state) {
  const scratchpadPassResult base = PassResult();
  scratchpadMemory m;
  for (auto _ : state) {
    state.PauseTiming();
    scratchpadPassResult res = base;
    // A new minute each time, so every merge publishes.
    for (scratchpadPage& p : res.pages) p.CheckedAt = kNow + state.iterations() * kesh::kMinute;
    // The pass projects and keys its pages before it takes the lock.
    scratchpadProjectPages(res);
    state.ResumeTiming();
    scratchpadFinal fin = scratchpadMergeLocked(m, std::move(res));
    benchmark::DoNotOptimize(fin);
  }
}
BENCHMARK(BM_ScratchpadFinalMerge)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Beside it, the whole of that work with the projection the pass does
// before the lock, so the figure above shows what moved out of the lock
// rather than what went away.
void BM_ScratchpadProjectAndMerge(benchmark::State& state) {
  const scratchpadPassResult base = PassResult();
  scratchpadMemory m;
  for (auto _ : state) {
    state.PauseTiming();
    scratchpadPassResult res = base;
    for (scratchpadPage& p : res.pages) p.CheckedAt = kNow + state.iterations() * kesh::kMinute;
    state.ResumeTiming();
    scratchpadProjectPages(res);
    scratchpadFinal fin = scratchpadMergeLocked(m, std::move(res));
    benchmark::DoNotOptimize(fin);
  }
}
BENCHMARK(BM_ScratchpadProjectAndMerge)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
