// What a journalled store write costs with synchronous FULL, and what an idle
// journal tail poll costs (the engine polls every store every 100 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "journal/journal.h"
#include "store/db.h"
#include "tail/tail.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

// Opens a store with the journal set up and a small table to write to. Any failure aborts, as
// there is no benchmark state here to report it through.
std::unique_ptr<store::Db> OpenStore(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions());
  if (!db || !journal::Ensure(**db) ||
      !(*db)->Exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)"))
    std::abort();
  return std::move(*db);
}

void BM_JournalledSingleRowWrite(benchmark::State& state) {
  testing::TempDir dir;
  auto db = OpenStore(dir.Sub("work.db"));
  int64_t i = 0;
  for (auto _ : state) {
    journal::WriteOptions o{"work", "work.update", Now(), nullptr};
    auto wrote = journal::Write(*db, o, [&]() -> Result<journal::Change> {
      KESH_TRY(db->Run("INSERT INTO t(v) VALUES(?)", "row " + std::to_string(++i)));
      journal::Change ch;
      ch.entity = "T-" + std::to_string(i);
      return ch;
    });
    if (!wrote || !*wrote) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is measured because time spent blocked on the disk does not show up as CPU time.
BENCHMARK(BM_JournalledSingleRowWrite)->UseRealTime();

void BM_IdleTailPoll(benchmark::State& state) {
  testing::TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  // These rows are written before the tail exists. Its first poll only moves it to the journal's
  // last entry and returns none of them.
  for (int i = 0; i < 100; ++i) {
    journal::WriteOptions o{"registry", "registry.update", Now(), nullptr};
    (void)journal::Write(*db, o, [&]() -> Result<journal::Change> {
      KESH_TRY(db->Run("INSERT INTO t(v) VALUES('x')"));
      return journal::Change{};
    });
  }
  auto t = tail::OpenTail(dir.Sub("registry.db"));
  if (!t) std::abort();
  (void)(*t)->Poll(256);  // positions it at the end
  for (auto _ : state) {
    auto b = (*t)->Poll(256);
    if (!b || !b->rows.empty()) state.SkipWithError("poll read rows");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTailPoll);

// A poll that finds one new row: the price of the data_version change.
void BM_TailPollOneNewRow(benchmark::State& state) {
  testing::TempDir dir;
  auto db = OpenStore(dir.Sub("outputs.db"));
  // The tail has its own connection. SQLite's data_version moves only for commits made through
  // another connection, so writes through db are noticed here.
  auto t = tail::OpenTail(dir.Sub("outputs.db"));
  if (!t) std::abort();
  (void)(*t)->Poll(256);
  for (auto _ : state) {
    state.PauseTiming();
    journal::WriteOptions o{"outputs", "outputs.update", Now(), nullptr};
    (void)journal::Write(*db, o, [&]() -> Result<journal::Change> {
      KESH_TRY(db->Run("INSERT INTO t(v) VALUES('x')"));
      return journal::Change{};
    });
    state.ResumeTiming();
    // The changed counter leads to a read transaction and a journal read from the last position.
    // One row is below the limit of 256, so the counter is remembered and the next round again
    // starts caught up.
    auto b = (*t)->Poll(256);
    if (!b || b->rows.size() != 1) state.SkipWithError("poll missed the row");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TailPollOneNewRow);

}  // namespace
