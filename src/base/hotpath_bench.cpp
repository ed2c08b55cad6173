// The other base helpers on hot paths: invalid-byte replacement on
// transcript text, stored timestamps and FNV-1a keys.

#include <benchmark/benchmark.h>

#include <string>

#include "base/hash.h"
#include "base/time.h"
#include "base/utf8.h"

namespace {

// Repeats a phrase until the text has at least 4096 bytes, so it may run over by part of one. The
// broken form adds the first two bytes of a three-byte sequence; the letter that follows, or the
// end of the text, leaves it incomplete.
std::string Text(bool broken) {
  std::string s;
  while (s.size() < 4096) {
    s += "tool_result: wrote src/registry/sessions.cpp (caf\xc3\xa9 \xe2\x86\x92 ok) ";
    if (broken) s += "\xe6\x97";
  }
  return s;
}

void BM_ToValidUTF8Valid(benchmark::State& state) {
  const std::string text = Text(false);
  for (auto _ : state) benchmark::DoNotOptimize(kesh::ToValidUTF8(text));
  // Bytes per iteration times iterations lets the library report throughput, making the valid and
  // broken texts comparable despite their different lengths.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_ToValidUTF8Valid);

void BM_ToValidUTF8Broken(benchmark::State& state) {
  const std::string text = Text(true);
  for (auto _ : state) benchmark::DoNotOptimize(kesh::ToValidUTF8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_ToValidUTF8Broken);

void BM_AppendRFC3339Nano9(benchmark::State& state) {
  kesh::Time t = kesh::FromUnix(1767225600, 123456789);
  std::string out;
  for (auto _ : state) {
    // clear normally keeps the string's capacity, so after the first rounds the loop measures
    // formatting rather than allocation.
    out.clear();
    kesh::AppendRFC3339Nano9(out, t);
    benchmark::DoNotOptimize(out.data());
    // A step just over a millisecond changes the digits each round: .123456789 is followed by
    // .124456792.
    t += std::chrono::nanoseconds(1000003);
  }
}
BENCHMARK(BM_AppendRFC3339Nano9);

void BM_Fnv1a64(benchmark::State& state) {
  // A path-length key, since FNV-1a takes one step per byte and its cost grows with the length.
  const std::string key = "/home/dev/.claude/projects/-home-dev-work-kesh/7f3a91c2.jsonl";
  for (auto _ : state) benchmark::DoNotOptimize(kesh::Fnv1a64(key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * key.size());
}
BENCHMARK(BM_Fnv1a64);

}  // namespace
