// What starting a plan costs: an approved draft of 40 task steps in a
// chain, started with the store's own Create as its filer. The reference
// in the same run: the same 40 drafts filed by plain Create calls, each
// blocked by the task before it. Every iteration plants a fresh plan (or a
// fresh set of keys) with the timer paused.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";
constexpr int kSteps = 40;

// Handed to PlantedStore as its planting function; it adds no rows, so the loops below supply all
// their own data.
void PlantNothing(store::Db&) {}

// Both benchmarks take their titles from here, so the tasks they file match in title.
std::string StepTitle(int i) { return "Build part " + std::to_string(i); }

// An approved draft P-n of kSteps task steps, each after the one before.
void PlantPlan(store::Db& db, int n) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  const std::string id = "P-" + std::to_string(n);
  // One transaction holds all 83 writes: 4 for the plan and its gate, 40 steps and 39 edges.
  Must(db.Exec("BEGIN"));
  Must(db.Run(
      "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at) VALUES (?, 'a chain', "
      "'draft', ?, ?, ?, ?)",
      id, kRepo, kRepo, work::stamp(t0), work::stamp(t0)));
  Must(db.Run(
      "INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at) VALUES (?, "
      "'set-in-motion', 'gate', 'Set this plan in motion', 0, ?, ?)",
      id, work::stamp(t0), work::stamp(t0)));
  // The request is planted as already answered approve, an hour after it was asked, because
  // StartPlan refuses a plan whose gate has no approval.
  Must(db.Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key, answer, "
      "answered_at, answered_via, answer_options) VALUES (NULL, 'Go?', 's', ?, 'one_of', ?, 'set-in-motion', "
      "'approve', ?, 'app', '[\"approve\"]')",
      work::stamp(t0), id, work::stamp(t0 + kHour)));
  // The gate must point at its request. MAX(id) finds the row inserted just above.
  Must(db.Run("UPDATE plan_steps SET request_id = (SELECT MAX(id) FROM human_requests) WHERE plan_id = ? AND key = "
              "'set-in-motion'",
              id));
  for (int i = 1; i <= kSteps; ++i) {
    const std::string key = "s" + std::to_string(i);
    Must(db.Run(
        "INSERT INTO plan_steps (plan_id, key, kind, title, brief, position, lane, created_at, updated_at) VALUES (?, "
        "?, 'task', ?, 'The shop will have this part.', ?, 'builder', ?, ?)",
        id, key, StepTitle(i), i, work::stamp(t0), work::stamp(t0)));
    // The first step has nothing before it; s2 follows s1, and so on up to s40.
    if (i > 1)
      Must(db.Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", id, key,
                  "s" + std::to_string(i - 1)));
  }
  Must(db.Exec("COMMIT"));
}

void BM_StartPlan40TaskSteps(benchmark::State& state) {
  // One store serves every iteration, so plans and tasks from earlier rounds stay in it and later
  // rounds run against a fuller database.
  work::testdata::PlantedStore b(PlantNothing);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PlantPlan(b.db(), ++n);
    state.ResumeTiming();
    work::Started out;
    work::SQLite* s = b.store.get();
    // The roster has to include builder, the lane of every planted step. The filer holds a raw
    // pointer to the store, which b keeps alive throughout the call.
    work::StartPlanReq req{"P-" + std::to_string(n), "ses_m", "pm", std::vector<std::string>{"builder"},
                           [s](const Context& ctx, work::Draft d) { return s->Create(ctx, std::move(d)); }};
    Status st = s->Capabilities().plans->StartPlan(Context::Background(), std::move(req), out);
    // A refused or partial start ends the run, so its time is not reported as that of 40 filings.
    if (!st || out.Filed.size() != kSteps) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StartPlan40TaskSteps)->Unit(benchmark::kMillisecond);

void BM_Create40PlainFilings(benchmark::State& state) {
  work::testdata::PlantedStore b(PlantNothing);
  int n = 0;
  for (auto _ : state) {
    // The timer is not paused in this loop, so building the drafts counts towards the measured
    // time.
    ++n;
    std::string before;
    for (int i = 1; i <= kSteps; ++i) {
      work::Draft d;
      d.Title = StepTitle(i);
      d.Summary = "The shop will have this part.";
      d.Description = d.Summary;
      d.Assignment = "builder";
      d.Repository = kRepo;
      d.LaneDeclared = true;
      d.BySession = "ses_m";
      d.ByAgent = "pm";
      // The round and step numbers make each key new. With a repeated key, Create could answer
      // with the earlier task instead of filing one.
      d.IdempotencyKey = "plain|" + std::to_string(n) + "|s" + std::to_string(i);
      if (!before.empty()) d.BlockedBy = {before};
      auto t = b.store->Create(Context::Background(), std::move(d));
      if (!t) std::abort();
      // Kept for the next draft's BlockedBy, which builds the same chain as the planted edges.
      before = t->ID;
    }
  }
}
BENCHMARK(BM_Create40PlainFilings)->Unit(benchmark::kMillisecond);

}  // namespace
