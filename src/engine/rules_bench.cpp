// The standing rules' offer pass on a work.db holding 10,000 answered keyed
// questions (100 agents' keys, 100 answers each): the pass when nothing
// changed (the mark equal: one store read and one file read), beside the
// same pass with the mark cleared, which reads every group and streak.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "engine/stores.h"
#include "engine/testing/fake_work.h"
#include "engine/testing/kept_work.h"
#include "testing/temp_dir.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/asks/rules.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using kesh::engine::Engine;

// Seeds one work store through a real engine, then times the engine's offer pass on it in two
// states, and that pass's two reads by themselves. The benchmarks share a single world, built by
// whichever asks first and kept afterwards, so offers written under one are still there for the
// next. Each takes what it needs from that world before its loop, which keeps the seeding out of
// the timings.
constexpr int kRulesBenchGroups = 100;
constexpr int kRulesBenchAnswers = 100;

struct RulesBenchWorld {
  // Declared ahead of the engine so that it is destroyed after it: members go in reverse order.
  kesh::testing::TempDir dir;
  std::unique_ptr<Engine> engine;
  kesh::work::SQLite* work = nullptr;  // the engine's, once it opens it

  RulesBenchWorld() {
    kesh::engine::EngineOptions o;
    o.open_work = kesh::engine::KeepingWork(&work);
    o.identity = [] {
      return kesh::identity::Identity{"Ana", "ana-gh", "", std::string(kesh::identity::kVerifiedGithub)};
    };
    engine = Engine::New(kesh::engine::ConfigIn(dir.path()), std::move(o));
    // The order of the two tests matters: calling Work() gets the store opened, and opening it is
    // what fills in the pointer tested second.
    if (engine->Work() == nullptr || work == nullptr) return;
    auto lease = work->core().conn();
    if (!lease) return;
    kesh::store::Db& db = **lease;
    const std::string repo = "remote:github.com/acme/shop";
    const kesh::Time t0 = kesh::FromCivil(2026, 8, 1, 9, 0);
    auto opts = kesh::work::encodeOptions({{"prod", "production", "", ""}, {"staging", "staging", "", ""}});
    auto ids = kesh::work::encodeIDs({"staging"});
    if (!opts || !ids) return;
    (void)db.Exec("BEGIN");
    // Counts across all agents, so task ids never repeat: the second agent starts at T-101, asked
    // 101 seconds after t0 and answered one second later. The 20,000 inserts share one
    // transaction, since SQLite would otherwise commit each by itself.
    int n = 0;
    // Groups differ only in the agent. Repository, key, options and answer stay the same, so each
    // agent has 100 identical answers in a row, far beyond the three an offer takes.
    for (int g = 0; g < kRulesBenchGroups; ++g) {
      const std::string agent = "agent" + std::to_string(g);
      for (int a = 0; a < kRulesBenchAnswers; ++a) {
        const std::string task = "T-" + std::to_string(++n);
        const kesh::Time at = t0 + n * kesh::kSecond;
        (void)db.Run(
            "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
            "repository, repository_key) VALUES (?, 'a task', ?, 'Ana', 'ready', 's0', ?, ?, ?, ?)",
            task, agent, kesh::work::stamp(t0), kesh::work::stamp(t0), repo, kesh::work::RepositoryKey(repo));
        (void)db.Run(
            "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, answer, "
            "answered_at, answered_via, recommended, answer_options, answered_by, rule_key, ask_agent, rule_id, "
            "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (?, 'Where?', "
            "'ses_a', ?, 'one_of', ?, '', ?, 'app', '', ?, 'Ana', 'deploy-target', ?, '', '', '', '', '')",
            task, kesh::work::stamp(at), *opts, kesh::work::stamp(at + kesh::kSecond), *ids, agent);
      }
    }
    (void)db.Exec("COMMIT");
  }
  ~RulesBenchWorld() { (void)engine->Close(); }
};

RulesBenchWorld& RulesWorld() {
  static RulesBenchWorld* w = new RulesBenchWorld();
  return *w;
}

void BM_OfferPassUnchanged(benchmark::State& state) {
  Engine& e = *RulesWorld().engine;
  const kesh::Time now = kesh::Now();
  // Makes the priming pass a full one, whatever an earlier benchmark or repetition left behind.
  e.Seams().ClearRulesMark();
  (void)e.Rules().OfferPass(now);  // the first pass writes the offers and sets the mark
  for (auto _ : state) benchmark::DoNotOptimize(e.Rules().OfferPass(now));
}
BENCHMARK(BM_OfferPassUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OfferPassMarkCleared(benchmark::State& state) {
  Engine& e = *RulesWorld().engine;
  // Writes any offers still due before timing starts, so the loop measures the reading of groups
  // rather than first-time writes.
  const kesh::Time now = kesh::Now();
  (void)e.Rules().OfferPass(now);
  for (auto _ : state) {
    // Needed on every iteration, because a pass sets the mark again; its own cost is counted in
    // the timing.
    e.Seams().ClearRulesMark();
    benchmark::DoNotOptimize(e.Rules().OfferPass(now));
  }
}
BENCHMARK(BM_OfferPassMarkCleared)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The two reads the unchanged pass makes, alone.
void BM_OfferPassLatestAnswerRead(benchmark::State& state) {
  kesh::work::SQLite* ws = RulesWorld().work;
  for (auto _ : state) benchmark::DoNotOptimize(ws->Capabilities().rule_streaker->LatestKeyedAnswer(kesh::Context::Background()));
}
BENCHMARK(BM_OfferPassLatestAnswerRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OfferPassFileRead(benchmark::State& state) {
  // Copied before the loop, so only the load is timed; this is the folder the engine was
  // configured with.
  const std::string dir = RulesWorld().dir.path();
  for (auto _ : state) benchmark::DoNotOptimize(kesh::work::LoadRules(dir));
}
BENCHMARK(BM_OfferPassFileRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
