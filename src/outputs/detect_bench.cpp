// DetectWith over a long mixed spine, beside a reference pass that only
// parses every tool input once (the least any reading of the spine costs).

#include <benchmark/benchmark.h>

#include "base/json_read.h"
#include "outputs/detect.h"

namespace kesh::outputs {
namespace {

// Builds call and answer pairs, so an odd n is rounded down: 5 gives four events. Sequence numbers
// start at 1 and times advance one second per event. Each call is answered, so no hold arises and
// the cursor reaches the last event.
std::vector<wire::TxEvent> MixedSpine(size_t n) {
  std::vector<wire::TxEvent> out;
  out.reserve(n);
  int64_t seq = 0;
  auto call = [&](std::string id, std::string name, std::string input) {
    wire::TxEvent e;
    e.seq = ++seq;
    e.at = FromUnix(1'800'000'000 + seq);
    e.kind = "tool_call";
    e.tool = wire::TxTool{.name = std::move(name), .input = json::Raw{std::move(input)}, .tool_use_id = std::move(id)};
    out.push_back(std::move(e));
  };
  auto answer = [&](std::string id, std::string output) {
    wire::TxEvent e;
    e.seq = ++seq;
    e.at = FromUnix(1'800'000'000 + seq);
    e.kind = "tool_result";
    e.result = wire::TxResult{.ok = true, .output = std::move(output), .tool_use_id = std::move(id)};
    out.push_back(std::move(e));
  };
  // The five shapes take turns, so each makes up a fifth of the calls: a file write, a commit, an
  // announce, a sub-agent run, and a plain command that yields no finding but still pays for the
  // shell checks.
  for (size_t i = 0; out.size() + 2 <= n; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    switch (i % 5) {
      case 0:
        call(id, "Write", R"({"file_path":"src/file)" + std::to_string(i) + R"(.go","content":"package x"})");
        answer(id, "File created successfully");
        break;
      case 1:
        call(id, "Bash", R"({"command":"git add -A && git commit -m \"step )" + std::to_string(i) + R"(\""})");
        answer(id, "[main 1a2b3c4] step\n 2 files changed, 10 insertions(+)\n");
        break;
      case 2:
        call(id, "Bash", R"({"command":"kesh announce --kind file src/file.go"})");
        answer(id, "announced out_0123456789ab");
        break;
      case 3:
        call(id, "Task", R"({"description":"Review","prompt":"Look at the change","subagent_type":"code-reviewer"})");
        answer(id, "The change looks fine.");
        break;
      default:
        call(id, "Bash", R"({"command":"go test ./... 2>&1 | tail -20"})");
        answer(id, "ok  \texample.com/x\t0.012s\n");
        break;
    }
  }
  return out;
}

// Shared by both benchmarks and built before their timed loops, so the cost of building the
// 100,000 events, which hold 50,000 calls, isn't measured.
const std::vector<wire::TxEvent>& Spine() {
  static const std::vector<wire::TxEvent>* s = new std::vector<wire::TxEvent>(MixedSpine(100'000));
  return *s;
}

void BM_DetectWith(benchmark::State& state) {
  const std::vector<wire::TxEvent>& events = Spine();
  for (auto _ : state) {
    // No open creates are passed and no command makes one, so the correlation step is not part of
    // this timing.
    Detection d = DetectWith("sess", "/w/app", events, {});
    benchmark::DoNotOptimize(d);
  }
  // Counts events rather than calls, as the reference does, so the two rates can be compared
  // directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_DetectWith)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseInputs(benchmark::State& state) {
  const std::vector<wire::TxEvent>& events = Spine();
  for (auto _ : state) {
    size_t objects = 0;
    for (const wire::TxEvent& e : events)
      if (e.tool) {
        Result<json::Document> d = json::Document::Parse(e.tool->input.bytes);
        // Adds one for each input that parses to an object and nothing for a failed parse; the sum
        // gives the parsing a used result.
        objects += d && d->root().IsObject();
      }
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_ReferenceParseInputs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::outputs
