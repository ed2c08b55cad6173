// The reads of what ended lately and the Scratchpad's tasks: the Scratchpad
// over 2,500 tasks of one repository with 500 step blockers over 20 plans;
// what ended, and what was answered without the owner, over 50,000 events
// and 5,000 questions.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

// Every planted time is a count of seconds from this fixed instant, so each run stores the same
// stamps and the since values below cut the rows at the same place.
const Time kT0 = FromCivil(2026, 5, 1, 9, 0);
constexpr std::string_view kRepo = "remote:github.com/octo/app";
std::string At(int seconds) { return work::stamp(kT0 + seconds * kSecond); }

// Plants in one transaction 20 plans with 500 steps and 480 edges, then 2,500 tasks with 1,000
// blocks and one attempt each.
void PlantScratchpad(store::Db& db) {
  Must(db.Exec("BEGIN"));
  for (int p = 1; p <= 20; ++p) {
    Must(db.Run("INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, "
                "started_at) VALUES (?, 'a plan', 'in_motion', ?, lower(?), ?, ?, ?)",
                fmt::format("P-{}", p), kRepo, kRepo, At(0), At(0), At(1)));
    for (int k = 1; k <= 25; ++k) {
      Must(db.Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at) VALUES "
                  "(?, ?, ?, 'a step', ?, ?, ?)",
                  fmt::format("P-{}", p), fmt::format("s{}", k), k % 2 ? "milestone" : "handoff", k, At(0), At(0)));
      // Chains the plan's steps: s2 comes after s1, s3 after s2 and so on. s1 has nothing before
      // it, so 25 steps give 24 edges.
      if (k > 1)
        Must(db.Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", fmt::format("P-{}", p),
                    fmt::format("s{}", k), fmt::format("s{}", k - 1)));
    }
  }
  for (int i = 1; i <= 2500; ++i) {
    // T-1 to T-2100 are ready and the last 400 completed. updated_at runs from second 10001, so
    // the completed tasks all lie after second 10000, the instant the benchmark asks from.
    const bool open = i <= 2100;
    Must(db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                "updated_at, repository, repository_key, summary) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, "
                "?, ?, lower(?), 'It reads well.')",
                fmt::format("T-{}", i), open ? "ready" : "completed", At(i), At(10000 + i), kRepo, kRepo));
    // The two remainders repeat together every 100 tasks, so 100 different steps hold up five
    // tasks each: T-1 and T-101 both wait on P-2/s2.
    if (i <= 500)
      Must(db.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'step')",
                  fmt::format("T-{}", i), fmt::format("P-{}/s{}", i % 20 + 1, i % 25 + 1)));
    // T-5 waits on T-4, T-10 on T-9 and so on. Up to T-500 such a task has a step blocker as well,
    // so it carries two blocks of different kinds.
    if (i % 5 == 0)
      Must(db.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')",
                  fmt::format("T-{}", i), fmt::format("T-{}", i - 1)));
    Must(db.Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome) VALUES (?, 1, "
                "'ses_a', 'builder', ?, ?, 'failed')",
                fmt::format("T-{}", i), At(i), At(i + 1)));
  }
  Must(db.Exec("COMMIT"));
}

// The store is planted on each call of this function, but ahead of the loop, which keeps the
// planting out of the measured time.
void BM_ScratchpadTasks(benchmark::State& state) {
  work::testdata::PlantedStore s(PlantScratchpad);
  s.lease.reset();
  const Time since = kT0 + 10000 * kSecond;
  for (auto _ : state) {
    auto got = s.store->Capabilities().repository_tasks->ScratchpadTasks(Context::Background(), kRepo, since);
    if (!got) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    // Of the 2,500 planted tasks the read must give exactly 2,000. Another count stops the
    // program, so no time is reported for a different amount of work.
    if (got->size() != 2000) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ScratchpadTasks)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 5,000 tasks with ten events each (every third task ends completed, every
// seventh failed) and one question each, answered by the owner, by someone
// else, by a rule or by a merge.
void PlantHistory(store::Db& db) {
  Must(db.Exec("BEGIN"));
  for (int i = 1; i <= 5000; ++i) {
    const std::string id = fmt::format("T-{}", i);
    // The test for three comes first, so T-21 is completed, not failed. The last event's kind
    // below follows the same order and so agrees with the state.
    const char* state = i % 3 == 0 ? "completed" : i % 7 == 0 ? "failed" : "ready";
    Must(db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                "updated_at, repository) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, 'github.com/octo/app')",
                id, state, At(i), At(i)));
    for (int e = 0; e < 10; ++e) {
      const char* kind = e == 9 && i % 3 == 0 ? "completed" : e == 9 && i % 7 == 0 ? "failed" : "note";
      // Task i fills seconds i*10 to i*10+9, so no two events share an instant: T-3 has its nine
      // notes at 30 to 38 and its completion at 39.
      Must(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, ?, 'ses_a', ?)",
                  At(i * 10 + e), kind, id, R"({"attempt":1,"outputs":["https://github.com/octo/app/pull/1"]})"));
    }
    static const char* const kVia[] = {"app", "relay", "rule", "event"};
    // The remainder by four picks the route, and the columns below are filled to match: T-4 by ann
    // in the app, T-5 relayed by bo, T-6 by rule R1, T-7 by pull request 42.
    const char* via = kVia[i % 4];
    Must(db.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, "
                "answered_via, answered_by, rule_id, satisfied_by_number, satisfied_by_url) VALUES (?, 'Which?', "
                "'ses_a', ?, 'this', ?, ?, ?, ?, ?, ?)",
                id, At(i * 10), At(i * 10 + 5), via, i % 4 == 0 ? "ann" : i % 4 == 1 ? "bo" : "",
                i % 4 == 2 ? "R1" : "", i % 4 == 3 ? "42" : "",
                i % 4 == 3 ? "https://github.com/octo/app/pull/42" : ""));
  }
  Must(db.Exec("COMMIT"));
}

struct History {
  work::testdata::PlantedStore s{PlantHistory};
  History() { s.lease.reset(); }
};
// Planted on first use and then shared by the two benchmarks below, whose repetitions would
// otherwise each plant it again. It is never deleted.
History& SharedHistory() {
  static History* h = new History();
  return *h;
}

void BM_Ended(benchmark::State& state) {
  History& h = SharedHistory();
  const Time since = kT0 + 25000 * kSecond;  // the newer half
  for (auto _ : state) {
    auto got = h.s.store->Capabilities().recent->Ended(Context::Background(), since, 200);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    // From second 25000 on, 833 tasks completed and 238 failed, so there are more than enough to
    // fill the 200 rows asked for.
    if (got->Rows.size() != 200) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Ended)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AnsweredWithoutYou(benchmark::State& state) {
  History& h = SharedHistory();
  const Time since = kT0 + 25000 * kSecond;
  for (auto _ : state) {
    auto got = h.s.store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), since, {"ann"}, 200);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    // Of the 2,501 answers since then, 626 are ann's and drop out. The 1,875 left still fill the
    // limit.
    if (got->Rows.size() != 200) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AnsweredWithoutYou)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
