// What listing every plan costs: a store of 60 plans, 12 of them in
// motion with 40 steps each (task steps filed as tasks, every fourth a
// gate with an answered question), the rest drafts and stopped plans of a
// few steps with some history. The reference in the same run: the 12
// derivations of the plans in motion alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/plan_derive.h"
#include "work/plans/plans.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";

void PlantPlans(store::Db& db) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  const std::string at = work::stamp(t0), later = work::stamp(t0 + kHour);
  // One transaction holds all the rows, so SQLite does not commit after each insert.
  Must(db.Exec("BEGIN"));
  int tasks = 0;
  for (int p = 1; p <= 60; ++p) {
    const std::string id = "P-" + std::to_string(p);
    // Multiples of five are in motion, which gives 60 / 5 = 12 plans. This is tested before even
    // and odd, so P-10 moves although it is even; the other 48 split into 24 drafts and 24 stopped
    // plans.
    const bool moving = p % 5 == 0;
    const std::string state = moving ? "in_motion" : (p % 2 == 0 ? "draft" : "stopped");
    // Only drafts lack a start time, and only stopped plans have a stop time.
    Must(db.Run(
        "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at, "
        "stopped_at) VALUES (?, 'a plan', ?, ?, ?, ?, ?, ?, ?)",
        id, state, kRepo, kRepo, at, at, state == "draft" ? std::optional<std::string>() : std::optional(at),
        state == "stopped" ? std::optional(later) : std::optional<std::string>()));
    Must(db.Run("INSERT INTO plan_events (plan_id, at, kind, actor, data) VALUES (?, ?, 'amended', 's', "
                "'{\"instruction\":\"go\"}')",
                id, at));
    const int steps = moving ? 40 : 4;
    for (int i = 1; i <= steps; ++i) {
      const std::string key = "s" + std::to_string(i);
      // Of 40 steps, 10 are gates and 30 are tasks; a plan of 4 steps has one gate, s4.
      const bool gate = i % 4 == 0;
      Must(db.Run(
          "INSERT INTO plan_steps (plan_id, key, kind, title, position, lane, created_at, updated_at) VALUES (?, ?, "
          "?, 'a step', ?, 'builder', ?, ?)",
          id, key, gate ? "gate" : "task", i, at, at));
      // s1, s11, s21 and s31 follow nothing, so a plan in motion has four chains of ten steps,
      // while a short plan has one chain of four.
      if (i % 10 != 1)
        Must(db.Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", id, key,
                    "s" + std::to_string(i - 1)));
      // Drafts and stopped plans keep bare steps, with no task or question behind them.
      if (!moving) continue;
      if (gate) {
        Must(db.Run(
            "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key, "
            "answer, answered_at, answered_via, answer_options) VALUES (NULL, 'Go on?', 's', ?, 'one_of', ?, ?, "
            "'yes', ?, 'app', '[\"approve\"]')",
            at, id, key, later));
        // Takes the question just inserted as the newest id, so no other question may be added in
        // between.
        Must(db.Run("UPDATE plan_steps SET request_id = (SELECT MAX(id) FROM human_requests) WHERE plan_id = ? AND "
                    "key = ?",
                    id, key));
        continue;
      }
      // The counter runs on across plans, so ids stay unique: 12 plans with 30 task steps each
      // make T-1 to T-360.
      const std::string task = "T-" + std::to_string(++tasks);
      Must(db.Run(
          "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
          "repository) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, ?)",
          task, tasks % 2 == 0 ? "completed" : "ready", at, later, kRepo));
      // Even tasks are completed and get the matching event, so 180 of the 360 have a completion
      // in their history.
      if (tasks % 2 == 0)
        Must(db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'completed', ?, 's9', '{}')",
                    later, task));
      Must(db.Run("UPDATE plan_steps SET task_id = ? WHERE plan_id = ? AND key = ?", task, id, key));
    }
  }
  Must(db.Exec("COMMIT"));
}

struct Plans : work::testdata::PlantedStore {
  Plans() : PlantedStore(PlantPlans) {}
};

void BM_ListPlans60(benchmark::State& state) {
  // The store is planted before the timed loop and stays out of the measurement.
  Plans b;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto v = work::listPlansOn(ctx, b.db(), "", nullptr);
    // A failed or short listing would give a flattering time, so it ends the run.
    if (!v || v->size() != 60) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ListPlans60)->Unit(benchmark::kMicrosecond);

void BM_TwelveDerivationsAlone(benchmark::State& state) {
  Plans b;
  for (auto _ : state) {
    // Steps through P-5, P-10 and so on to P-60, the same plans PlantPlans sets in motion.
    for (int p = 5; p <= 60; p += 5) {
      auto v = work::deriveView(b.db(), "P-" + std::to_string(p), nullptr);
      // The total covers task steps and gates alike, 30 + 10.
      if (!v || v->Total != 40) std::abort();
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_TwelveDerivationsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
