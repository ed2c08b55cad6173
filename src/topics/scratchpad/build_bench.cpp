// One page build over 500 lines added through the build seam, 2,000
// remembered items, 2,000 marks and 2,000 board tasks, beside a reference
// in the same run whose lookups scan the input lists instead of the maps;
// then the lookups alone that such a build makes for its lines (the mark,
// the remembered item and the task of each), through the index and by the
// reference's scans, since the build's own work is the same in both.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

const kesh::Time kNow = kesh::FromUnix(1'800'000'000);
constexpr size_t kLines = 500;
constexpr size_t kRows = 2000;

std::string Fp(size_t i) { return "answer:" + std::to_string(1'000'000 + i * 7919 % 1'000'003); }

const scratchpadInputs& Inputs() {
  static const scratchpadInputs* in = [] {
    auto* out = new scratchpadInputs();
    out->RepoID = "remote:github.com/acme/kesh";
    out->ShortName = "kesh";
    out->Now = kNow;
    out->Loc = kesh::TimeZone::UTC();
    out->Sessions = {{.ID = "ses_1", .NativeID = "n1", .Runtime = "claude_code", .LastEventAt = kNow}};
    for (size_t i = 0; i < kRows; ++i) {
      // Items and marks share the lines' fingerprints for the first 500 and
      // name other lines for the rest, so both hits and misses are looked up.
      out->Items.push_back({.Fingerprint = Fp(kRows - 1 - i), .RepoKey = out->RepoID, .Kind = "promise",
                            .FirstSeen = kNow - kesh::kHour, .CheckVersion = "v1", .Headline = "h"});
      ScratchpadMark m{.Fingerprint = Fp(i + 250), .RepoKey = out->RepoID,
                                 .Kind = i % 2 ? "kept" : "dismissed", .At = kNow - kesh::kHour,
                                 .CheckVersion = i % 3 ? "v1" : "v0"};
      if (i % 97 == 0) {
        m.Kind = "pinned";
        m.Words = "pinned words";
        m.EndsKind = "task";
        m.EndsRef = "T-" + std::to_string(i);
      }
      out->Marks.push_back(m);
      kesh::work::ScratchpadTask t;
      t.ID = "T-" + std::to_string(i);
      t.State = i % 5 ? "open" : "completed";
      t.Blockers = {{.ID = "T-" + std::to_string((i + 1) % kRows), .State = "open", .Kind = "task"}};
      out->Tasks.push_back(std::move(t));
    }
    return out;
  }();
  return *in;
}

void Install() {
  static const bool done = [] {
    std::vector<scratchpadEntry> lines;
    static const char* kSections[] = {"promise", "still_open", "not_proven", "paused", "by_hand", "accepted"};
    for (size_t i = 0; i < kLines; ++i) {
      scratchpadEntry e;
      e.ID = Fp(i);
      e.State = i % 11 ? "item" : "waiting";
      e.section = kSections[i % 6];
      e.Headline = "headline " + std::to_string(i);
      e.Words = "the words said for line " + std::to_string(i);
      e.CheckVersion = "v1";
      e.at = kNow - static_cast<int64_t>(i) * kesh::kMinute;
      e.Source.Kind = "answer";
      lines.push_back(std::move(e));
    }
    SetBuildSeamsForTesting({.extra = [lines](scratchBuild& b) {
      b.entries.insert(b.entries.end(), lines.begin(), lines.end());
    }});
    return true;
  }();
  (void)done;
}

void BM_BuildIndexed(benchmark::State& state) {
  Install();
  const scratchpadInputs& in = Inputs();
  for (auto _ : state) benchmark::DoNotOptimize(buildScratchpadReads(in));
}
BENCHMARK(BM_BuildIndexed)->Unit(benchmark::kMillisecond);

void BM_BuildScanningReference(benchmark::State& state) {
  Install();
  const scratchpadInputs& in = Inputs();
  for (auto _ : state) benchmark::DoNotOptimize(internal::buildScratchpadScanning(in));
}
BENCHMARK(BM_BuildScanningReference)->Unit(benchmark::kMillisecond);

// The mark and remembered item of every line's fingerprint and the task of
// as many board ids: the items all hit, the first marks and the later tasks
// miss.
template <bool Scan>
void Lookups(benchmark::State& state) {
  const scratchpadInputs& in = Inputs();
  scratchBuild b(in);
  b.index();
  b.scanLookups = Scan;
  std::vector<std::string> fps, ids;
  for (size_t i = 0; i < kLines; ++i) {
    fps.push_back(Fp(i * 4));
    ids.push_back("T-" + std::to_string(i * 8));
  }
  size_t found = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kLines; ++i) {
      found += b.markOf(fps[i]) != nullptr;
      found += b.itemOf(fps[i]) != nullptr;
      found += b.taskOf(ids[i]) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["lookups"] = static_cast<double>(3 * kLines);
}

void BM_LookupsIndexed(benchmark::State& state) { Lookups<false>(state); }
BENCHMARK(BM_LookupsIndexed)->Unit(benchmark::kMicrosecond);

void BM_LookupsScanningReference(benchmark::State& state) { Lookups<true>(state); }
BENCHMARK(BM_LookupsScanningReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
