// What opening work.db costs: every short-lived verb process opens an
// existing file once, and the first open of a machine builds a new one. The
// reference is one bare connection with the store settings, the floor any
// open pays.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace {

using namespace kesh;

void BM_BareConnection(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  if (!work::SQLite::Open(path)) std::abort();
  for (auto _ : state) {
    auto db = store::Db::Open(path, store::StoreOptions());
    if (!db) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_BareConnection)->Unit(benchmark::kMillisecond);

void BM_OpenExisting(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  if (!work::SQLite::Open(path)) std::abort();
  for (auto _ : state) {
    auto s = work::SQLite::Open(path);
    if (!s) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kMillisecond);

void BM_OpenNew(benchmark::State& state) {
  testing::TempDir dir;
  int i = 0;
  for (auto _ : state) {
    const std::string path = dir.Sub("work-" + std::to_string(++i) + ".db");
    auto s = work::SQLite::Open(path);
    if (!s) state.SkipWithError("open failed");
    state.PauseTiming();
    s->reset();
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNew)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
