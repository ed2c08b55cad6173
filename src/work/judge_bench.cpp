// What the judge's pass costs on a board of 3,000 tasks with 12,000
// attempts, 150 holds and 16 held worker slots: the usual pass with nothing due, a pass keeping
// 100 due attempts alive (one synchronous commit each), and a repeat pass
// over 100 due attempts without a verdict, which writes nothing. The
// reference in the same run: the due-attempts query alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/internal.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;

// Setup failures end the process with a message instead of being reported as a benchmark error,
// because timings taken on a half-built board would mean nothing.
template <class R>
void Must(const R& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  std::abort();
}

// The one clock of this benchmark: the store's Now, the verdict times and the time passed to
// JudgeHolds all use it, so leases do not lapse while a loop runs.
const Time kJudgeNow = FromCivil(2026, 8, 1, 12, 0);

// The verdict every session gets, by name.
std::string gVerdict = "alive";

// Builds the board in a new file. Tasks 1 to 1000 are active with an open fourth attempt, 1001 to
// 1150 are ready and reserved for a session, and the rest are ready and free. The verdict callback
// reads gVerdict when it is called, so a benchmark picks the answer by setting the global.
std::unique_ptr<work::SQLite> JudgedBoard(const std::string& path) {
  work::Options o;
  o.Judge = true;
  o.WorkerSlots = 16;
  o.HelperVerdicts = [](const std::vector<work::SlotRef>& refs) {
    std::map<std::string, work::Verdict> out;
    for (const work::SlotRef& r : refs) out[r.ID] = work::Verdict{"alive", "", "", kJudgeNow, {}};
    return out;
  };
  o.Now = [] { return kJudgeNow; };
  o.SessionVerdicts = [](const std::vector<std::string>& ids) {
    std::map<std::string, work::Verdict> out;
    // An empty gVerdict gives no entry for any session, which is how the judge sees "no verdict".
    if (gVerdict.empty()) return out;
    for (const std::string& id : ids) out[id] = work::Verdict{gVerdict, "", "", kJudgeNow, {}};
    return out;
  };
  auto s = work::SQLite::Open(path, o);
  Must(s, "opening");
  auto c = (*s)->core().conn();
  if (!c) std::abort();
  store::Db& db = **c;
  const Time t0 = kJudgeNow - 24 * kHour;
  // One transaction around all 15,000 inserts, so building the board costs a single commit.
  if (!db.Exec("BEGIN")) std::abort();
  for (int i = 1; i <= 3000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    const bool live = i <= 1000;
    const bool held = !live && i <= 1150;
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, reserved_for) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, 'github.com/octo/app', "
        "?)",
        id, live ? "active" : "ready", work::stamp(t0), work::stamp(t0),
        held ? "ses_h" + std::to_string(i) : std::string());
    Must(r, "a task");
    for (int n = 1; n <= 4; ++n) {
      // An open attempt has a lease and no end; a finished one has an end and an outcome but no
      // lease. The empty optionals are bound as NULL. The open lease runs an hour past kJudgeNow,
      // so nothing is due until Expire100 changes that.
      const bool open = live && n == 4;
      r = db.Run(
          "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome, note) "
          "VALUES (?, ?, ?, 'builder', ?, ?, ?, ?, '')",
          id, n, "ses_" + std::to_string(i) + "_" + std::to_string(n), work::stamp(t0 + n * kMinute),
          open ? std::optional(work::stamp(kJudgeNow + kHour)) : std::nullopt,
          open ? std::nullopt : std::optional(work::stamp(t0 + n * kMinute + kSecond)),
          open ? std::nullopt : std::optional(std::string("handed_off")));
      Must(r, "an attempt");
    }
  }
  if (!db.Exec("COMMIT")) std::abort();
  // Slots go through the store's own call, after the raw transaction is committed. Sixteen
  // reservations use up all of WorkerSlots.
  for (int i = 1; i <= 16; ++i) {
    work::ReserveSlotReq r;
    r.Session = "ses_coord_" + std::to_string(i);
    r.Helper = "helper-" + std::to_string(i);
    Must((*s)->Capabilities().slots->ReserveSlot(Context::Background(), r), "a slot");
  }
  return std::move(*s);
}

// Puts the leases of 100 active tasks a minute into the past. The count check relies on each
// active task having exactly one open attempt, and it stops the run if an earlier pass ended any
// of the chosen ones.
void Expire100(work::SQLite& s) {
  auto c = s.core().conn();
  if (!c) std::abort();
  auto r = (**c).Run("UPDATE attempts SET lease_expires_at = ? WHERE ended_at IS NULL AND task_id IN (SELECT id FROM "
                     "tasks WHERE state = 'active' ORDER BY id LIMIT 100)",
                     work::stamp(kJudgeNow - kMinute));
  if (!r || *r != 100) std::abort();
}

void BM_JudgeNothingDue(benchmark::State& state) {
  testing::TempDir dir;
  gVerdict = "alive";
  auto s = JudgedBoard(dir.Sub("work.db"));
  for (auto _ : state) {
    auto r = s->Capabilities().judge->JudgeHolds(Context::Background(), kJudgeNow, 10 * kSecond);
    if (r.Err || !r.Ended.empty()) state.SkipWithError("the pass failed");
  }
}
BENCHMARK(BM_JudgeNothingDue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgeKeeps100(benchmark::State& state) {
  testing::TempDir dir;
  gVerdict = "alive";
  auto s = JudgedBoard(dir.Sub("work.db"));
  for (auto _ : state) {
    state.PauseTiming();
    // A pass that keeps an attempt renews its lease, so the 100 must be made due again before each
    // round, with the timer stopped.
    Expire100(*s);
    state.ResumeTiming();
    auto r = s->Capabilities().judge->JudgeHolds(Context::Background(), kJudgeNow, 10 * kSecond);
    if (r.Err) state.SkipWithError(r.Err->text().c_str());
  }
}
BENCHMARK(BM_JudgeKeeps100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_JudgeRepeat100NoVerdict(benchmark::State& state) {
  testing::TempDir dir;
  gVerdict = "";
  auto s = JudgedBoard(dir.Sub("work.db"));
  Expire100(*s);
  // The first pass without verdicts writes its notes about the undecided attempts. Running it
  // untimed leaves only the repeat in the loop, and the leases stay lapsed, so one Expire100 is
  // enough.
  if (s->Capabilities().judge->JudgeHolds(Context::Background(), kJudgeNow, 10 * kSecond).Err) std::abort();
  for (auto _ : state) {
    auto r = s->Capabilities().judge->JudgeHolds(Context::Background(), kJudgeNow, 10 * kSecond);
    if (r.Err) state.SkipWithError(r.Err->text().c_str());
  }
  // gVerdict is shared by all benchmarks in the process, and the reference below does not set it.
  gVerdict = "alive";
}
BENCHMARK(BM_JudgeRepeat100NoVerdict)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceDueQuery(benchmark::State& state) {
  testing::TempDir dir;
  auto s = JudgedBoard(dir.Sub("work.db"));
  for (auto _ : state) {
    // Calls the query directly, without the verdicts and writes of a pass, on the same untouched
    // board as BM_JudgeNothingDue, so the two times can be compared.
    auto due = ::kesh::work::internal::SQLiteAccess::TasksOf(*s).dueAttempts(kJudgeNow);
    if (!due) std::abort();
    benchmark::DoNotOptimize(due->size());
  }
}
BENCHMARK(BM_ReferenceDueQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
