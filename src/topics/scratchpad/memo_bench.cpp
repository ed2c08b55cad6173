// A second page build of an unchanged board (2,000 tasks, 300 pull
// requests, 500 answer lines) served by the entry memo, beside the same
// build without a memo in the same run: the page build as it stands, and
// the page build that also asks every line's model input, as the model
// checks' step does, through the build seam.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/memo.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

// Fixed instead of read from the clock: every time below counts back from it, so the ages of the
// items are the same in each build and each run.
const kesh::Time kNow = kesh::FromUnix(1'800'000'000);
constexpr size_t kTasks = 2000;
constexpr size_t kPRs = 300;
constexpr size_t kAnswers = 500;

const char* const kWords[] = {"cache", "login", "retry", "parser", "queue", "backoff", "warmup", "schema",
                              "migration", "index", "token", "session", "deploy", "staging", "runner", "socket"};
constexpr size_t kNWords = sizeof kWords / sizeof kWords[0];

// Gives n words and then i: Phrase(1, 3) takes indexes 7, 10 and 13 and returns "schema token
// staging 1". The words repeat when i grows by 16, so many items overlap in wording while the
// number still tells them apart.
std::string Phrase(size_t i, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (k) out += " ";
    out += kWords[(i * 7 + k * 3) % kNWords];
  }
  return out + " " + std::to_string(i);
}

scratchpadInputs Inputs() {
  scratchpadInputs in;
  in.RepoID = "remote:github.com/acme/kesh";
  in.ShortName = "kesh";
  in.Now = kNow;
  in.Loc = kesh::TimeZone::UTC();
  // The answers below carry this NativeID as their SessionID, so the two values have to change
  // together.
  in.Sessions = {{.ID = "ses_1", .NativeID = "n1", .Runtime = "claude_code", .LastEventAt = kNow}};
  for (size_t i = 0; i < kTasks; ++i) {
    kesh::work::ScratchpadTask t;
    t.ID = "T-" + std::to_string(i + 1);
    t.Title = "Fix the " + Phrase(i, 3);
    t.Summary = "The " + Phrase(i + 1, 4) + " needs work.";
    // Every fifth task is completed, starting with the first: 400 completed and 1,600 ready.
    t.State = i % 5 ? "ready" : "completed";
    t.CreatedAt = kNow - static_cast<int64_t>(i) * kesh::kMinute;
    t.UpdatedAt = t.CreatedAt;
    in.Tasks.push_back(std::move(t));
  }
  for (size_t i = 0; i < kPRs; ++i) {
    scratchPR pr;
    pr.Number = std::to_string(i + 1);
    pr.URL = "https://github.com/acme/kesh/pull/" + pr.Number;
    pr.Title = "Add " + Phrase(i + 5, 3);
    pr.State = i % 3 ? "open" : "merged";
    pr.ChangedAt = kNow - static_cast<int64_t>(i) * kesh::kMinute;
    in.PRs.push_back(std::move(pr));
  }
  static const char* const kLeads[] = {"I'll add the ", "Later we document the ", "I restarted the ",
                                       "Fine for now, the ", "Let's do the "};
  for (size_t i = 0; i < kAnswers; ++i) {
    kesh::registry::OwnerAnswerRow a;
    a.SessionID = "n1";
    a.ToolUseID = "toolu_" + std::to_string(i);
    a.Agent = "builder";
    a.AnsweredAt = kNow - static_cast<int64_t>(i) * 5 * kesh::kMinute;
    a.Header = "Step " + std::string(kWords[i % kNWords]);
    a.Question = "What about the " + Phrase(i + 2, 2) + "?";
    a.FreeText = kLeads[i % 5] + Phrase(i + 3, 3) + " later";
    in.Answers.push_back(std::move(a));
  }
  return in;
}

void BM_SecondBuildWithMemo(benchmark::State& state) {
  scratchFillOverlapStop();
  scratchpadInputs in = Inputs();
  in.Memo = std::make_shared<scratchEntryMemo>();
  benchmark::DoNotOptimize(buildScratchpadReads(in));  // the first build fills the memo
  const int64_t misses = in.Memo->misses();
  for (auto _ : state) benchmark::DoNotOptimize(buildScratchpadReads(in));
  // Compared once after the loop, which covers every iteration and stays out of the measured time.
  // misses() counts near, keep and hints only, so a token row computed again does not show here.
  if (in.Memo->misses() != misses) state.SkipWithError("an unchanged board missed the memo");
}
BENCHMARK(BM_SecondBuildWithMemo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BuildWithoutMemoReference(benchmark::State& state) {
  scratchFillOverlapStop();
  // Memo stays null, so no iteration can reuse through it what an earlier one computed.
  const scratchpadInputs in = Inputs();
  for (auto _ : state) benchmark::DoNotOptimize(buildScratchpadReads(in));
}
BENCHMARK(BM_BuildWithoutMemoReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Every line's near items, model input and its digest, asked by the
// build as the model checks do.
void AskJudgeInputs(bool on) {
  if (!on) {
    // The seams are held outside any one build, so a benchmark that turns them on must turn them
    // off again, or those run after it would be timed with the extra work.
    SetBuildSeamsForTesting({});
    return;
  }
  SetBuildSeamsForTesting({.extra = [](scratchBuild& b) {
    for (const scratchpadEntry& e : b.entries) benchmark::DoNotOptimize(b.judgeInput(e));
  }});
}

void BM_SecondBuildWithJudgeInputsWithMemo(benchmark::State& state) {
  scratchFillOverlapStop();
  // Turned on before the filling build, so that the near rows of all lines are stored when timing
  // starts; turned on later, the first timed build could miss and trip the check below.
  AskJudgeInputs(true);
  scratchpadInputs in = Inputs();
  in.Memo = std::make_shared<scratchEntryMemo>();
  benchmark::DoNotOptimize(buildScratchpadReads(in));
  const int64_t misses = in.Memo->misses();
  for (auto _ : state) benchmark::DoNotOptimize(buildScratchpadReads(in));
  if (in.Memo->misses() != misses) state.SkipWithError("an unchanged board missed the memo");
  AskJudgeInputs(false);
}
BENCHMARK(BM_SecondBuildWithJudgeInputsWithMemo)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_BuildWithJudgeInputsWithoutMemoReference(benchmark::State& state) {
  scratchFillOverlapStop();
  AskJudgeInputs(true);
  const scratchpadInputs in = Inputs();
  for (auto _ : state) benchmark::DoNotOptimize(buildScratchpadReads(in));
  AskJudgeInputs(false);
}
BENCHMARK(BM_BuildWithJudgeInputsWithoutMemoReference)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
