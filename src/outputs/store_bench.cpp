// What the outputs store costs at 5,000 and 50,000 "detected" entries: a
// Snapshot of an unchanged file, an update of one key (with the rows it
// wrote) and the Snapshot after it, and another handle's reload of that one
// shelf, with a second shelf of 50,000 entries or none beside it. The
// references in the same run: one upserted row committed the store kit's
// way (what a one-key update cannot go below), and reading the shelf's rows
// out of SQLite without decoding them.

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

// n "detected" entries, and `scanned` entries on a shelf no benchmark changes.
std::unique_ptr<outputs::Store> Filled(const std::string& dir, int64_t n, int64_t scanned = 0) {
  auto s = outputs::Store::Open(dir);
  if (!s) std::abort();
  auto st = (*s)->Update([n, scanned](outputs::State& st) {
    for (int64_t i = 0; i < n; ++i) (*st.Detected)["d" + std::to_string(i)] = BenchDet(i, "a.go");
    st.MarkShelf("detected");
    if (scanned > 0) {
      st.Scanned.emplace();
      for (int64_t i = 0; i < scanned; ++i) {
        auto sc = std::make_shared<outputs::Scan>();
        (*st.Scanned)["ses_" + std::to_string(i)] = sc;
      }
      st.MarkShelf("scanned");
    }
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

// One key of "detected" updated per iteration; with `then_snapshot` the
// Snapshot after it, where the changed table is copied once for the readers
// and the others are shared.
void UpdateOneKey(benchmark::State& state, bool then_snapshot) {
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
    if (then_snapshot) benchmark::DoNotOptimize(s->Snapshot());
  }
  state.counters["journal_rows_per_update"] =
      static_cast<double>(Changes(s->Path()) - before) / static_cast<double>(state.iterations());
}

void BM_UpdateOneKey(benchmark::State& state) { UpdateOneKey(state, false); }
BENCHMARK(BM_UpdateOneKey)->Arg(5000)->Arg(50000)->UseRealTime();

void BM_UpdateOneKeyThenSnapshot(benchmark::State& state) { UpdateOneKey(state, true); }
BENCHMARK(BM_UpdateOneKeyThenSnapshot)->Arg(5000)->Arg(50000)->UseRealTime();

// Reference: one row upserted in an immediate transaction and committed
// with the store kit's settings (WAL, synchronous FULL).
void BM_ReferenceOneRowCommit(benchmark::State& state) {
  testing::TempDir dir;
  auto db = store::Db::Open(dir.Sub("ref.db"), store::StoreOptions(false));
  if (!db) std::abort();
  if (!(*db)->Exec("CREATE TABLE entries(shelf TEXT, key TEXT, value TEXT, PRIMARY KEY(shelf, key))"))
    std::abort();
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = (*db)->BeginImmediate();
    if (!tx) std::abort();
    auto r = (*db)->Run("INSERT INTO entries VALUES('detected', 'd7', ?) ON CONFLICT(shelf, key) "
                        "DO UPDATE SET value = excluded.value",
                        std::to_string(++i));
    if (!r || !tx->Commit()) std::abort();
  }
}
BENCHMARK(BM_ReferenceOneRowCommit)->UseRealTime();

void BM_OtherHandleReloadsOneShelf(benchmark::State& state) {
  testing::TempDir dir;
  auto w = Filled(dir.Sub("state"), state.range(0), state.range(1));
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
BENCHMARK(BM_OtherHandleReloadsOneShelf)
    ->Args({5000, 0})
    ->Args({5000, 50000})
    ->Args({50000, 0})
    ->Args({50000, 50000})
    ->UseRealTime();

// Reference: the shelf's rows read out of SQLite, not decoded.
void BM_ReferenceReadShelfRows(benchmark::State& state) {
  testing::TempDir dir;
  auto w = Filled(dir.Sub("state"), state.range(0));
  auto db = store::Db::Open(w->Path(), store::StoreOptions(true));
  if (!db) std::abort();
  for (auto _ : state) {
    auto q = (*db)->Prepare("SELECT key, value FROM entries WHERE shelf = ?");
    if (!q) std::abort();
    q->Bind(1, "detected");
    size_t bytes = 0;
    for (;;) {
      auto row = q->Step();
      if (!row) std::abort();
      if (!*row) break;
      bytes += q->TextView(1).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferenceReadShelfRows)->Arg(5000)->Arg(50000)->UseRealTime();

}  // namespace
