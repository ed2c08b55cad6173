// The bounded detail of one large task: 500 refs, 500 paths, 300 attempts,
// 200 addenda, 100 tasks folded into it and a 1 MB description.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/detail.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;

// Ends the whole run at the first failed write, since timings over a partly planted store would
// mean nothing.
template <class R>
void Must(const R& r) {
  if (!r) std::abort();
}

void Plant(store::Db& db) {
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  auto at = [&](int i) { return work::stamp(t0 + i * kSecond); };
  // The sentence is 32 bytes long, so the loop stops at exactly 1,000,000 bytes, far over the
  // bound a long text keeps.
  std::string description;
  while (description.size() < 1000000) description += "The build reads its rules once. ";
  Must(db.Run("INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session, "
              "created_at, updated_at, repository) VALUES ('T-1', 'a task', ?, 'builder', 'me', 'active', 's0', ?, "
              "?, 'github.com/octo/app')",
              description, at(0), at(0)));
  // Ids T-2 to T-101 make 100 folded tasks. Each also gets a folded event carrying the same time
  // as its row.
  for (int i = 2; i <= 101; ++i) {
    const std::string id = "T-" + std::to_string(i);
    Must(db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                "updated_at, folded_into) VALUES (?, 'a folded task', 'builder', 'me', 'folded', 's0', ?, ?, 'T-1')",
                id, at(i), at(i)));
    Must(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'folded', ?, 'mirel', '{}')", at(i),
                id));
  }
  // Each attempt ends at the second in which the next one starts, so no two of them overlap.
  for (int i = 1; i <= 300; ++i)
    Must(db.Run("INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome, "
                "note) VALUES ('T-1', ?, 'ses_a', 'builder', ?, ?, ?, 'failed', 'it broke again')",
                i, at(i), at(i + 1), at(i + 1)));
  for (int i = 1; i <= 500; ++i) {
    Must(db.Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('T-1', 'issue', "
                "'octo/app', ?, 'session', ?)",
                std::to_string(i), at(i)));
    // Even numbers are planted as text and odd ones as session, which gives 250 paths from each
    // source, spread over seven directories.
    Must(db.Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES ('T-1', ?, ?, ?)",
                "src/dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".cpp",
                i % 2 == 0 ? "text" : "session", at(i)));
  }
  for (int i = 1; i <= 200; ++i)
    Must(db.Run("INSERT INTO task_addenda (task_id, kind, title, description, at) VALUES ('T-1', 'finding', "
                "'one more thing', 'the words of a finding', ?)",
                at(i)));
}

void BM_ReadDetailOfALargeTask(benchmark::State& state) {
  kesh::testing::TempDir dir;
  auto s = work::SQLite::Open(dir.Sub("work.db"));
  if (!s) std::abort();
  {
    // The connection is held only inside this block, so it is gone before the timed reads begin.
    auto c = (*s)->core().conn();
    if (!c) std::abort();
    // One transaction holds all the planted rows, which spares a commit for each of the many
    // inserts.
    Must((*c)->Exec("BEGIN"));
    Plant(**c);
    Must((*c)->Exec("COMMIT"));
  }
  for (auto _ : state) {
    auto d = (*s)->ReadDetail(Context::Background(), "T-1");
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    // Guards against timing a read that returns the wrong thing. With lists capped at 24, the 200
    // addenda leave 176 more and the 100 folded tasks leave 76; attempts are expected to stop at
    // 20.
    if (!d->Description.Truncated || d->Refs.Items->size() != 24 || d->Attempts.Items->size() != 20 ||
        d->Addenda->More != 176 || d->Absorbed->More != 76)
      std::abort();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ReadDetailOfALargeTask)->Unit(benchmark::kMillisecond);

}  // namespace
