// What deriving one plan's view costs: a plan of 200 steps in a chain of
// 20-step runs (150 task steps filed as tasks, half of them completed with
// their events, and 50 gates with questions), read with deriveView. The
// reference in the same run: the same five queries alone, stepped by hand
// through every row without building a view.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"
#include "work/core/words.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";

void PlantPlan(store::Db& db) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  // One transaction wraps the whole planting, so the many inserts are committed together instead
  // of one by one.
  Must(db.Exec("BEGIN"));
  Must(db.Run(
      "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at) VALUES "
      "('P-1', 'a big plan', 'in_motion', ?, ?, ?, ?, ?)",
      kRepo, kRepo, work::stamp(t0), work::stamp(t0), work::stamp(t0)));
  int tasks = 0;
  for (int i = 1; i <= 200; ++i) {
    const std::string key = "s" + std::to_string(i);
    // Every fourth step is a gate: s4, s8 and so on up to s200.
    const bool gate = i % 4 == 0;
    Must(db.Run(
        "INSERT INTO plan_steps (plan_id, key, kind, title, position, lane, created_at, updated_at) VALUES ('P-1', "
        "?, ?, ?, ?, 'builder', ?, ?)",
        key, gate ? "gate" : "task", "step " + key, i, work::stamp(t0), work::stamp(t0)));
    // The first step of each run gets no edge: 1, 21, 41 and so on leave a remainder of 1. Step
    // s20 follows s19, but s21 starts afresh, which gives 10 separate runs and 190 edges.
    if (i % 20 != 1) Must(db.Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES ('P-1', ?, ?)", key,
                                 "s" + std::to_string(i - 1)));
    if (gate) {
      Must(db.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key, "
          "answer, answered_at, answered_via, answer_options) VALUES (NULL, 'Go on?', 's', ?, 'one_of', 'P-1', ?, "
          "'yes', ?, 'app', '[\"approve\"]')",
          work::stamp(t0), key, work::stamp(t0 + kHour)));
      // MAX(id) finds the question inserted just above, so no other insert into human_requests may
      // come between the two statements.
      Must(db.Run(
          "UPDATE plan_steps SET request_id = (SELECT MAX(id) FROM human_requests) WHERE plan_id = 'P-1' AND key = ?",
          key));
      continue;
    }
    // The counter moves for task steps alone, so task and step numbers drift apart: s3 is T-3, but
    // s5 is T-4 because s4 is a gate.
    const std::string id = "T-" + std::to_string(++tasks);
    // Even numbers are completed, 75 of the 150, regardless of the order in the chain: T-2 is
    // completed while T-1, which its step follows, is still ready.
    const bool done = tasks % 2 == 0;
    Must(db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, ?)",
        id, done ? "completed" : "ready", work::stamp(t0), work::stamp(t0 + kHour), kRepo));
    Must(db.Run("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES (?, 1, 's9', 'builder', ?)", id,
                work::stamp(t0)));
    // Ready tasks get an attempt and a claimed event too, so the event table holds 150 claimed
    // rows and 75 completed ones.
    Must(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'claimed', ?, 's9', '{}')",
                work::stamp(t0), id));
    if (done)
      Must(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'completed', ?, 's9', '{}')",
                  work::stamp(t0 + kHour), id));
    // The step row was written before its task existed, so the link is filled in last.
    Must(db.Run("UPDATE plan_steps SET task_id = ? WHERE plan_id = 'P-1' AND key = ?", id, key));
  }
  Must(db.Exec("COMMIT"));
}

struct Board : work::testdata::PlantedStore {
  Board() : PlantedStore(PlantPlan) {}
};

void BM_DeriveView200Steps(benchmark::State& state) {
  // The store is planted before the loop, which keeps that work out of the measured time.
  Board b;
  for (auto _ : state) {
    auto v = work::deriveView(b.db(), "P-1", nullptr);
    // Aborting on a failed or short view keeps a broken read from passing as a fast one; Total is
    // looked at only when the result holds a view.
    if (!v || v->Total != 200) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DeriveView200Steps)->Unit(benchmark::kMicrosecond);

// Every row of the five queries stepped through, each column read as text,
// nothing built from them.
int64_t Drain(store::Stmt& st) {
  // The sum of text lengths gives the reads a result that the caller can hand to DoNotOptimize. A
  // failed step aborts, and a step that yields no row ends the loop.
  int64_t n = 0;
  for (;;) {
    auto row = st.Step();
    if (!row) std::abort();
    if (!*row) return n;
    for (int c = 0; c < st.ColumnCount(); ++c) n += static_cast<int64_t>(st.TextView(c).size());
  }
}

void BM_FiveQueriesAlone200Steps(benchmark::State& state) {
  Board b;
  store::Db& db = b.db();
  std::vector<std::string> tasks;
  std::vector<int64_t> requests;
  // The task and question ids are collected ahead of the loop, so the reference does not pay for
  // finding or encoding them.
  auto steps = work::loadPlanSteps(db, "P-1");
  if (!steps) std::abort();
  for (const auto& s : *steps) {
    if (!s.TaskID.empty()) tasks.push_back(s.TaskID);
    if (s.RequestID > 0) requests.push_back(s.RequestID);
  }
  // Each list is encoded as one JSON array, so a single bound parameter carries however many ids
  // there are; json_each unpacks it inside the query.
  const std::string task_ids = *json::Encode(tasks), request_ids = *json::Encode(requests);
  // The same texts deriveView runs.
  const std::string plan_sql = std::string("SELECT ") + std::string(work::kPlanColumns) + " FROM plans WHERE id = ?";
  const std::string steps_sql = std::string("SELECT ") + std::string(work::kPlanStepColumns) +
                                " FROM plan_steps WHERE plan_id = ? ORDER BY position, key";
  const std::string edges_sql =
      "SELECT step_key, after_key FROM plan_edges WHERE plan_id = ? ORDER BY step_key, after_key";
  const std::string questions_sql = std::string("SELECT ") + std::string(work::kRequestColumns) +
                                    " FROM human_requests WHERE id IN (SELECT value FROM json_each(?))";
  const std::string tasks_sql = work::planTaskQuery();
  for (auto _ : state) {
    int64_t n = 0;
    // These three queries take the plan id as their sole parameter, so they can share one loop.
    // Prepare is called on each iteration, so its cost is part of the measured time.
    for (const std::string* sql : {&plan_sql, &steps_sql, &edges_sql}) {
      auto st = db.Prepare(*sql);
      if (!st) std::abort();
      st->Bind(1, "P-1");
      n += Drain(*st);
    }
    {
      auto st = db.Prepare(tasks_sql);
      if (!st) std::abort();
      int i = 1;
      // The ended states fill the first parameters and the id array takes the one after them: with
      // two states, the array would be parameter 3. This order must match the placeholders in
      // planTaskQuery.
      for (const std::string& s : work::endedStates()) st->Bind(i++, s);
      st->Bind(i, task_ids);
      n += Drain(*st);
    }
    {
      auto st = db.Prepare(questions_sql);
      if (!st) std::abort();
      st->Bind(1, request_ids);
      n += Drain(*st);
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FiveQueriesAlone200Steps)->Unit(benchmark::kMicrosecond);

}  // namespace
