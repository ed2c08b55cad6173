// The judgement index of one pass over 10,000 rows of 200 repositories,
// answered, failed and first-look ones mixed, beside a plain copy of the
// same rows as the reference.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/judge.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

// A fixed instant instead of the clock, so the rows and the index built from them are the same on
// every run.
const kesh::Time kNow = kesh::FromUnix(1'800'000'000);

// Builds the rows on the first call and returns the same vector afterwards. It is never freed, so
// no destructor runs at exit.
const std::vector<ScratchpadJudgement>& Rows() {
  static const auto* rows = [] {
    auto* out = new std::vector<ScratchpadJudgement>();
    for (int i = 0; i < 10000; ++i) {
      // At rises with i, the order the index needs: row 0 lies 40,000 minutes (almost 28 days)
      // before kNow, row 9999 four minutes.
      const kesh::Time at = kNow - (10000 - i) * 4 * kesh::kMinute;
      // Repository and fingerprint repeat together after 1,400 rows, the least common multiple of
      // 200 and 700, so each line key gets seven or eight rows.
      out->push_back({.InputSHA = scratchSHA("input " + std::to_string(i)),
                      .RepoKey = "remote:github.com/acme/repo-" + std::to_string(i % 200),
                      .Fingerprint = "answer:native-" + std::to_string(i % 700) + "/toolu_1/0",
                      .Day = kesh::FormatDate(at),
                      .At = at,
                      .Model = "haiku",
                      .Kind = i % 3 ? "promise" : "none",
                      .Confidence = i % 2 ? "high" : "low",
                      .Failed = i % 11 == 0,
                      .Reason = i % 11 == 0 ? "timeout" : "",
                      .FirstBuild = i % 5 == 0,
                      .Sentence = "Add the retry tests you put off on Monday.",
                      .Instructions = "0123456789ab",
                      .Acts = "person"});
    }
    return out;
  }();
  return *rows;
}

void BM_NewScratchJudgeIndex(benchmark::State& state) {
  // Fetched before the loop, so building the rows is not timed. The index takes its vector by
  // value, so each iteration does pay for a copy, the cost BM_CopyRows measures alone.
  const auto& rows = Rows();
  const kesh::TimeZone loc = kesh::TimeZone::UTC();
  for (auto _ : state) benchmark::DoNotOptimize(newScratchJudgeIndex(rows, kNow, loc));
}
BENCHMARK(BM_NewScratchJudgeIndex)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: copying the rows the index takes.
void BM_CopyRows(benchmark::State& state) {
  const auto& rows = Rows();
  for (auto _ : state) {
    std::vector<ScratchpadJudgement> copy = rows;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
