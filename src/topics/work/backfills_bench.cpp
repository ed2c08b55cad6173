// The repository backfill's timer pass on a settled set of 500 unresolved
// tasks (the skip), beside one placing run over the same tasks, over a real
// work.db and registry.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/fake_work.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "topics/work/backfills.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// An engine over a temporary folder, left by the constructor with one pass already run and all its
// tasks remembered as unresolved.
struct Settled {
  testing::TempDir dir;
  // Borrowed: the open_work hook sets it and then hands ownership to the engine's WorkStore.
  work::SQLite* store = nullptr;
  std::unique_ptr<engine::Engine> e;
  Time now = FromUnix(1'780'000'000);

  Settled() {
    engine::EngineOptions o;
    o.open_work = [this](const config::Config&, const engine::WorkHooks&) {
      auto s = work::SQLite::Open(path::Join({dir.path(), "work.db"}), work::Options{});
      if (!s) return engine::WorkOpened{nullptr, s.error()};
      store = s->get();
      return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*s)), std::nullopt};
    };
    // The passes need only the stores, not the features.
    e = engine::Engine::New(engine::ConfigIn(dir.path()), std::move(o));
    (void)e->Needs().RepositoryFiller();
    (void)e->Reg()->Model().Update([](registry::State& st) {
      // The declared names are a0 to a39 while the tasks below go to ghost0 to ghost29. No name
      // matches, so no task is placed and the set stays at 500.
      for (int i = 0; i < 40; ++i) {
        registry::Agent a;
        a.ID = "agt_a" + std::to_string(i);
        a.Name = "a" + std::to_string(i);
        a.DeclaredIn = "/nowhere/" + std::to_string(i) + "/.kesh/agent.toml";
        st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
        st.Touch(a.ID);
      }
    });
    auto c = store->core().conn();
    for (int i = 0; i < 500; ++i) {
      (void)(**c).Run(
          "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
          "VALUES (?, 'old work', ?, 'me', 'ready', '', ?, ?)",
          "T-" + std::to_string(i + 1), "ghost" + std::to_string(i % 30), work::stamp(now), work::stamp(now));
    }
    q::BackfillSeamsOf(*e).log = [](std::string_view) {};
    (void)q::BackfillRepositoriesPass(*e, Context::Background(), now);  // remembers the set
  }
  ~Settled() { (void)e->Close(); }
};

// Built at first use and shared by both benchmarks. It is never deleted, so the destructor does
// not run at exit.
Settled& Fixture() {
  static Settled* s = new Settled();
  return *s;
}

void BM_SettledSkip(benchmark::State& state) {
  Settled& s = Fixture();
  for (auto _ : state) {
    // One second more than kRepositoryPassEvery. With a smaller step the pass would return at the
    // time check, and the comparison of the set would not be measured.
    s.now += 61 * kSecond;
    benchmark::DoNotOptimize(q::BackfillRepositoriesPass(*s.e, Context::Background(), s.now));
  }
}
BENCHMARK(BM_SettledSkip)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlacingRun(benchmark::State& state) {
  Settled& s = Fixture();
  for (auto _ : state) {
    // The dry run passes by the time slot and the settled check and writes nothing, so each
    // iteration decides the same 500 tasks.
    auto r = q::BackfillRepositories(*s.e, Context::Background(), s.now, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlacingRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
