// The board's reading of a daemon's snapshot line of 2,000 tasks over ten
// agents, as `kesh work` reads it: the general parse, then the board's
// members alone decoded; beside the whole topic decoded through its records
// and cut to the board, and the parse alone, to show where the time goes.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/time.h"
#include "boardread/board.h"
#include "wire/topics_work.h"

namespace {

using namespace kesh;

// Every call builds the same board apart from the creation time, so the three benchmarks work on
// lines of like content and their byte rates can be compared.
std::string BoardLine() {
  wire::Work w;
  // Read once, so all the tasks carry the same creation stamp.
  const Time at = Now();
  for (int a = 0; a < 10; ++a) {
    wire::WorkAgent ag;
    ag.agent = "agent" + std::to_string(a);
    ag.repository = "remote:github.com/octo/app";
    ag.queue_summary = "200 ready";
    // Kept equal to the inner loop's bound and to the number in the summary text.
    ag.ready = 200;
    for (int t = 0; t < 200; ++t) {
      wire::WorkTask task;
      // Ids run on across agents and never repeat: agent 3's task at t = 5 gets 3 * 200 + 5 + 1,
      // T-606, and the last is T-2000.
      task.id = "T-" + std::to_string(a * 200 + t + 1);
      task.title = "Tidy part " + std::to_string(t) + " of the build";
      task.summary = "Builds will be quicker to read.";
      task.summary_tier = "declared";
      task.repository = ag.repository;
      task.state = "ready";
      task.age_s = 7;
      task.created_at = at;
      task.standing = wire::Standing{.word = "not started"};
      ag.tasks.push_back(std::move(task));
    }
    w.agents.push_back(std::move(ag));
  }
  // The closing braces end the data member and the outer object; the work value brings its own.
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *json::Encode(w) + "}}\n";
}

void BM_BoardLine(benchmark::State& state) {
  // Built before the loop, so encoding is not timed.
  const std::string line = BoardLine();
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(line);
    if (!doc) state.SkipWithError("not parsed");
    Result<boardread::BoardWork> b = boardread::BoardOfValue(doc->root().Get("data").GetExact("work"));
    if (!b) state.SkipWithError("not read");
    // Keeps the compiler from dropping a result nothing else reads.
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoardLine)->Unit(benchmark::kMillisecond);

// Taking this time from BM_BoardLine's leaves roughly the cost of decoding the board's members.
void BM_BoardLineParseOnly(benchmark::State& state) {
  const std::string line = BoardLine();
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(line);
    if (!doc) state.SkipWithError("not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoardLineParseOnly)->Unit(benchmark::kMillisecond);

void BM_RecordsReadTheLine(benchmark::State& state) {
  const std::string line = BoardLine();
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(line);
    // Made anew in each pass, so no pass decodes into records already filled.
    wire::Work w;
    // The parse is tested first, so the document is only reached into once it exists.
    if (!doc || !json::DecodeValue(doc->root().Get("data").GetExact("work"), w)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(boardread::BoardOf(w));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RecordsReadTheLine)->Unit(benchmark::kMillisecond);

}  // namespace
