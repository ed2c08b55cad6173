// Read throughput over appended JSONL: a whole transcript read from byte 0
// (a first scan), a small append read from the index offset (the steady
// tail), and a read of a file that did not grow.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "testing/temp_dir.h"
#include "txpoll/read.h"

namespace kesh::txpoll {
namespace {

// Lines shaped like transcript records: a JSON object of 300 to 6000 bytes.
std::string Line(int i) {
  // The length varies with i but repeats on every run: i = 0 gives 300 bytes of text, i = 1 gives
  // 300 + 7919 % 5700 = 2519.
  std::string text;
  const int len = 300 + (i * 7919) % 5700;
  while (static_cast<int>(text.size()) < len) text += "the scanner reads each appended line once; ";
  text.resize(static_cast<size_t>(len));
  return "{\"type\":\"assistant\",\"uuid\":\"" + std::to_string(1000000 + i) +
         "\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}}\n";
}

// A transcript built from whole lines until target is reached, so bytes can end a little past
// target and is the figure to check and report against.
struct Jsonl {
  kesh::testing::TempDir dir;
  std::string path;
  int64_t bytes = 0;
  int64_t lines = 0;
  explicit Jsonl(int64_t target) {
    path = dir.Sub("t.jsonl");
    std::string all;
    for (int i = 0; static_cast<int64_t>(all.size()) < target; ++i, ++lines) all += Line(i);
    kesh::testing::WriteFile(path, all);
    bytes = static_cast<int64_t>(all.size());
  }
};

void BM_ReadWhole(benchmark::State& state) {
  Jsonl file(state.range(0) << 20);
  int64_t got = 0;
  for (auto _ : state) {
    // A new entry starts at Offset 0; a reused one would already be at the end, and the read would
    // stop after its stat.
    txindex::FileState e;
    e.Path = file.path;
    ReadResult r = Read(e, [&](std::string_view l) { got += static_cast<int64_t>(l.size()); });
    // The file ends in a newline, so a full read leaves Offset at exactly its size.
    if (!r.status || e.Offset != file.bytes) state.SkipWithError("short read");
  }
  benchmark::DoNotOptimize(got);
  state.SetBytesProcessed(state.iterations() * file.bytes);
  state.counters["lines"] = static_cast<double>(file.lines);
}
BENCHMARK(BM_ReadWhole)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_ReadAppendedLine(benchmark::State& state) {
  Jsonl file(1 << 20);
  // Kept across iterations: the untimed first read moves Offset to the end, so each timed read
  // meets just the new line.
  txindex::FileState e;
  e.Path = file.path;
  (void)Read(e, [](std::string_view) {});
  FILE* f = std::fopen(file.path.c_str(), "ab");
  int64_t appended = 0, lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string l = Line(static_cast<int>(lines));
    std::fwrite(l.data(), 1, l.size(), f);
    // Without the flush the line could stay in stdio's buffer, and the stat would show no growth.
    std::fflush(f);
    appended += static_cast<int64_t>(l.size());
    state.ResumeTiming();
    ReadResult r = Read(e, [&](std::string_view) { ++lines; });
    if (!r.read) state.SkipWithError("nothing read");
  }
  std::fclose(f);
  state.SetBytesProcessed(appended);
}
BENCHMARK(BM_ReadAppendedLine)->Unit(benchmark::kMicrosecond);

// Once the first read has brought Offset up to the size, each timed call costs a stat and no open.
void BM_ReadUnchanged(benchmark::State& state) {
  Jsonl file(1 << 20);
  txindex::FileState e;
  e.Path = file.path;
  (void)Read(e, [](std::string_view) {});
  for (auto _ : state) {
    ReadResult r = Read(e, [](std::string_view) {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::txpoll
