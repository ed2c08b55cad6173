// The views over one large Claude Code session, written to a temp folder
// (so read from the page cache): a page of 200, a tail of 2000 and the tool
// spine over 100,000 events, and the whole text of a 10 MB tool result.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/temp_dir.h"
#include "txread/txread.h"

namespace {

using kesh::txread::Reader;
using kesh::txread::Roots;
using kesh::txread::Transcript;

constexpr int kLines = 50000;  // two events a line on average: 100,000 events

// Writes and loads the session on construction. The big result is the last event, which both
// big_seq and the range in BM_Since2000 depend on.
struct Fixture {
  kesh::testing::TempDir dir;
  std::unique_ptr<Reader> reader;
  std::shared_ptr<Transcript> t;
  int64_t big_seq = 0;

  Fixture() {
    const std::string path = dir.Sub("claude/p/big.jsonl");
    kesh::testing::WriteFile(path, "");
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      // One second per line. The last index, 49999, gives 13:53:19, so the clock does not wrap
      // past midnight and times rise with the lines.
      const std::string ts = fmt::format("2026-01-01T{:02d}:{:02d}:{:02d}Z", i / 3600 % 24, i / 60 % 60, i % 60);
      // Even lines hold a text and two tool calls, odd lines one result: 25,000 times 3 plus
      // 25,000 times 1 makes 100,000 events.
      if (i % 2 == 0) {
        out << R"({"type":"assistant","timestamp":")" << ts
            << R"(","message":{"id":"m)" << i
            << R"(","role":"assistant","model":"x","content":[{"type":"text","text":"Working on step )" << i
            << R"(, reading the files."},{"type":"tool_use","id":"t)" << i
            << R"(","name":"Bash","input":{"command":"grep -rn thing src/ | head -40"}},{"type":"tool_use","id":"u)" << i
            << R"(","name":"Read","input":{"path":"src/a.cpp"}}],"usage":{"input_tokens":10,"output_tokens":20}}})" << "\n";
      } else {
        // The id uses i - 1 to answer the first call of the line before; the second call, with the
        // u prefix, gets no result.
        out << R"({"type":"user","timestamp":")" << ts
            << R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" << (i - 1)
            << R"(","content":"src/a.cpp:1: thing\nsrc/b.cpp:2: thing"}]}})" << "\n";
      }
    }
    // Dated the next day, so it sorts after all other lines. Its content is 10 << 20, or
    // 10,485,760, bytes.
    out << R"({"type":"user","timestamp":"2026-01-02T00:00:00Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"big","content":")"
        << std::string(10 << 20, 'r') << R"("}]}})" << "\n";
    // Flushes the stream's buffer, so that Load sees the whole file.
    out.close();
    reader = std::make_unique<Reader>(Roots({dir.path()}));
    t = reader->Load("big", "claude_code", {{0, path, "claude_code", "", ""}});
    big_seq = static_cast<int64_t>(t->Len()) - 1;
  }
};

Fixture& F() {
  // Built on the first call and then shared. Each benchmark calls F before its loop, which keeps
  // the setup out of the timing.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Page200(benchmark::State& state) {
  Fixture& f = F();
  const int64_t from = static_cast<int64_t>(f.t->Len()) / 2;
  for (auto _ : state) benchmark::DoNotOptimize(f.t->Page(from, 200, 0, "big"));
  state.counters["events"] = static_cast<double>(f.t->Len());
}

void BM_Since2000(benchmark::State& state) {
  Fixture& f = F();
  // Starting at Len - 2001 with a limit of 2000, the range stops just before the last event, so
  // the big line is not read.
  const int64_t from = static_cast<int64_t>(f.t->Len()) - 2001;
  for (auto _ : state) benchmark::DoNotOptimize(f.t->Since(from, 2000, 0, "big"));
}

void BM_Spine(benchmark::State& state) {
  Fixture& f = F();
  size_t n = 0;
  for (auto _ : state) {
    // The range takes in the big result as well, whose line is read and parsed whole before its
    // output is cut to 16384 bytes.
    auto evs = f.t->Spine(0, 0, "big");
    n = evs.size();
    benchmark::DoNotOptimize(evs);
  }
  state.counters["spine"] = static_cast<double>(n);
}

void BM_Full10MB(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto got = f.t->Full(f.big_seq, "result");
    // Keeps a failed or short read from passing as a fast one.
    if (!got || got->size() != size_t{10} << 20) state.SkipWithError("the big result did not read back");
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_Page200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Since2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Full10MB)->Unit(benchmark::kMillisecond);

}  // namespace
