// The board's reading of a daemon's snapshot line of 2,000 tasks over ten
// agents, beside the records' reading of the same line (the general parse,
// then the whole topic decoded and cut to the board's members), the
// reference it replaces on the `kesh work` path.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/time.h"
#include "boardread/read.h"
#include "wire/topics_work.h"

namespace {

using namespace kesh;

std::string BoardLine() {
  wire::Work w;
  const Time at = Now();
  for (int a = 0; a < 10; ++a) {
    wire::WorkAgent ag;
    ag.agent = "agent" + std::to_string(a);
    ag.repository = "remote:github.com/octo/app";
    ag.queue_summary = "200 ready";
    ag.ready = 200;
    for (int t = 0; t < 200; ++t) {
      wire::WorkTask task;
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
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *json::Encode(w) + "}}\n";
}

void BM_BoardLineReader(benchmark::State& state) {
  std::string line = BoardLine();
  line.reserve(line.size() + 64);
  boardread::LineReader r;
  for (auto _ : state) {
    boardread::BoardWork b;
    if (r.Read(line, b) != boardread::LineSays::kBoard) state.SkipWithError("not read");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoardLineReader)->Unit(benchmark::kMillisecond);

void BM_RecordsReadTheLine(benchmark::State& state) {
  const std::string line = BoardLine();
  for (auto _ : state) {
    Result<json::Document> doc = json::Document::Parse(line);
    wire::Work w;
    if (!doc || !json::DecodeValue(doc->root().Get("data").GetExact("work"), w)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(boardread::BoardOf(w));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RecordsReadTheLine)->Unit(benchmark::kMillisecond);

}  // namespace
