// What the outputs store costs at 5,000 and 50,000 "detected" entries: a
// Snapshot of an unchanged file, an update of one key (with the rows it
// wrote), and another handle's reload of that one shelf.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "outputs/store.h"
#include "store/db.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

outputs::Ref<outputs::Detected> BenchDet(int64_t i, const std::string& ref) {
  auto d = std::make_shared<outputs::Detected>();
  d->ID = "d" + std::to_string(i);
  d->Kind = "file";
  d->Ref = ref;
  d->Session = "ses_bench";
  return d;
}

std::unique_ptr<outputs::Store> Filled(const std::string& dir, int64_t n) {
  auto s = outputs::Store::Open(dir);
  if (!s) std::abort();
  auto st = (*s)->Update([n](outputs::State& st) {
    for (int64_t i = 0; i < n; ++i) (*st.Detected)["d" + std::to_string(i)] = BenchDet(i, "a.go");
    st.MarkShelf("detected");
  });
  if (!st) std::abort();
  (void)(*s)->Update([](outputs::State&) {});  // settles the handed objects
  (void)(*s)->Snapshot();
  return std::move(*s);
}

int64_t Changes(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions(true));
  if (!db) std::abort();
  auto n = (*db)->QueryInt64("SELECT COUNT(*) FROM journal");
  return n ? *n : -1;
}

void BM_SnapshotUnchanged(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Filled(dir.Sub("state"), state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(s->Snapshot());
}
BENCHMARK(BM_SnapshotUnchanged)->Arg(5000)->Arg(50000);

void BM_UpdateOneKey(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Filled(dir.Sub("state"), state.range(0));
  int64_t before = Changes(s->Path());
  int64_t i = 0;
  for (auto _ : state) {
    std::string ref = "b" + std::to_string(++i) + ".go";
    auto st = s->Update([&](outputs::State& st) {
      (*st.Detected)["d7"] = BenchDet(7, ref);
      st.Mark("detected", "d7");
    });
    if (!st) state.SkipWithError("update failed");
  }
  state.counters["journal_rows_per_update"] =
      static_cast<double>(Changes(s->Path()) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateOneKey)->Arg(5000)->Arg(50000)->UseRealTime();

void BM_OtherHandleReloadsOneShelf(benchmark::State& state) {
  testing::TempDir dir;
  auto w = Filled(dir.Sub("state"), state.range(0));
  auto r = outputs::Store::Open(dir.Sub("state"));
  if (!r) std::abort();
  (void)(*r)->Snapshot();
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string ref = "c" + std::to_string(++i) + ".go";
    (void)w->Update([&](outputs::State& st) {
      (*st.Detected)["d9"] = BenchDet(9, ref);
      st.Mark("detected", "d9");
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize((*r)->Snapshot());
  }
}
BENCHMARK(BM_OtherHandleReloadsOneShelf)->Arg(5000)->Arg(50000)->UseRealTime();

}  // namespace
