// One task read whole: a task with 2,000 events, 100 questions (half of
// them answered, each answer checked for a later turn), 300 attempts and
// 500 refs and paths.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;

// Call it inside a transaction: it runs 3,451 statements, and SQLite would otherwise commit them
// one by one. A failure aborts, so a half-filled task is never timed.
void Plant(store::Db& db) {
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  // Second i after the start; the events run from 09:00:01 to 09:33:20.
  auto at = [&](int i) { return work::stamp(t0 + i * kSecond); };
  if (!db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
              "updated_at, repository) VALUES ('T-1', 'a task', 'builder', 'me', 'active', 's0', ?, ?, "
              "'github.com/octo/app')",
              at(0), at(0)))
    std::abort();
  for (int i = 1; i <= 2000; ++i)
    if (!db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'note', 'T-1', 'ses_a', "
                "'{\"n\":1}')",
                at(i)))
      std::abort();
  for (int i = 1; i <= 100; ++i) {
    if (!db.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES ('T-1', "
                "'Which one?', 'ses_a', ?, 'words')",
                at(i * 10)))
      std::abort();
    // MAX(id) picks the question just inserted. Question 2 is asked at second 20 and answered at
    // 25; the last answer falls at second 1005, so events by ses_a follow all of them.
    if (i % 2 == 0 && !db.Run("UPDATE human_requests SET answer = 'this', answered_at = ?, answered_via = 'cli' "
                              "WHERE id = (SELECT MAX(id) FROM human_requests)",
                              at(i * 10 + 5)))
      std::abort();
  }
  // An attempt ends in the second the next one starts, so none is left open.
  for (int i = 1; i <= 300; ++i)
    if (!db.Run("INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome) "
                "VALUES ('T-1', ?, 'ses_a', 'builder', ?, ?, ?, 'failed')",
                i, at(i), at(i + 1), at(i + 1)))
      std::abort();
  for (int i = 1; i <= 500; ++i) {
    if (!db.Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('T-1', 'issue', "
                "'octo/app', ?, 'session', ?)",
                std::to_string(i), at(i)))
      std::abort();
    // The remainder spreads the files over dir0 to dir6, while i keeps the paths distinct: 8 gives
    // src/dir1/f8.cpp.
    if (!db.Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES ('T-1', ?, 'session', ?)",
                "src/dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".cpp", at(i)))
      std::abort();
  }
}

// Opening and planting come before the loop and are not timed.
void BM_GetOneTaskWhole(benchmark::State& state) {
  kesh::testing::TempDir dir;
  auto s = work::SQLite::Open(dir.Sub("work.db"));
  if (!s) std::abort();
  {
    // The block ends the lease before the store is read.
    auto c = (*s)->core().conn();
    if (!c) std::abort();
    if (!(*c)->Exec("BEGIN")) std::abort();
    Plant(**c);
    if (!(*c)->Exec("COMMIT")) std::abort();
  }
  for (auto _ : state) {
    // A new value for each pass, so that nothing read earlier is reused.
    work::TaskDetail d;
    auto e = (*s)->Get(Context::Background(), "T-1", d);
    // After SkipWithError the loop must be left, hence the return.
    if (!e) {
      state.SkipWithError(e.error().text().c_str());
      return;
    }
    // Guards the measurement: a read that dropped or capped rows would look faster.
    if (d.Events.size() != 2000 || d.Questions.size() != 100) std::abort();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_GetOneTaskWhole)->Unit(benchmark::kMillisecond);

}  // namespace
