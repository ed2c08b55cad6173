// One flush of 5,000 answers from 50 folders in 5 repositories into a real
// registry.db, with the folder lookups counted: the resolver must ask once
// per folder, not once per row.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "ownerwords/intake.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

namespace {

using kesh::ownerwords::Intake;
using kesh::ownerwords::OwnerRepo;

// 100 answers share each folder and 10 folders share each repository.
constexpr int kFlushBenchAnswers = 5000;
constexpr int kFlushBenchFolders = 50;
constexpr int kFlushBenchRepos = 5;

void BM_FlushOwnerAnswers(benchmark::State& state) {
  kesh::testing::TempDir dir;
  auto reg = kesh::registry::Registry::New(dir.Sub("state"));
  kesh::ownerwords::Calls calls = kesh::ownerwords::RealCalls(reg.get());
  std::atomic<int64_t> resolves{0};
  // Replaces the real lookup with a counting one, set before the calls are handed to the intake.
  // The folder's last part picks the repository: "/w/37" gives 37 % 5 = 2, so the key ends in r2.
  // A folder not ending in a number would make stoi throw.
  calls.resolveOwnerRepo = [&resolves](const std::string& folder) {
    ++resolves;
    const int n = std::stoi(folder.substr(folder.rfind('/') + 1));
    return OwnerRepo{.key = "remote:github.com/o/r" + std::to_string(n % kFlushBenchRepos),
                     .known = true};
  };
  Intake in(calls, reg.get(), nullptr);
  const kesh::Time now = kesh::FromUnix(1800000000);
  int64_t round = 0;
  int64_t flushes = 0;
  for (auto _ : state) {
    // Filling the buffer is kept off the clock, so the time reported is that of the flush.
    state.PauseTiming();
    kesh::claudetx::OwnerSink sink = in.Words().Sink();
    for (int i = 0; i < kFlushBenchAnswers; ++i) {
      // Tool ids repeat from round to round; the session id carries the round, so each flush
      // brings new pairs of session and tool.
      sink.Answer({.SessionID = "ses" + std::to_string(round),
                   .ToolUseID = "tu" + std::to_string(i),
                   .Cwd = "/w/" + std::to_string(i % kFlushBenchFolders),
                   .At = now,
                   .Question = "Which way?",
                   .Labels = {"Left"},
                   .Offered = {{.Label = "Left", .Text = "go left", .Picked = true},
                               {.Label = "Right", .Text = "go right"}}});
    }
    ++round;
    state.ResumeTiming();
    in.FlushOwnerWords(now);
    ++flushes;
  }
  // An average per flush: 50 means one lookup per folder, 5,000 one per row.
  state.counters["resolves_per_flush"] =
      static_cast<double>(resolves.load()) / static_cast<double>(flushes);
}
BENCHMARK(BM_FlushOwnerAnswers)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
