// What listing every exploration costs: 200 explorations with 6 rounds and
// 4 research rows each, every round with a pull request and a document
// version, the newest round's question asked, a plan made from every fifth.
// The reference in the same run: reading the 200 rows alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/explore_model.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";

// Plants 3640 rows: 200 explorations, 1200 rounds, 1200 pull request questions, 800 research rows,
// 200 round questions and 40 plans. One transaction around them all avoids a commit for each row.
void PlantExplorations(store::Db& db) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  const std::string at = work::stamp(t0);
  Must(db.Exec("BEGIN"));
  for (int e = 1; e <= 200; ++e) {
    const std::string id = "E-" + std::to_string(e);
    Must(db.Run(
        "INSERT INTO explorations (id, title, state, repository, repository_key, document_ref, poster_ref, "
        "created_at, updated_at) VALUES (?, 'an idea', ?, ?, ?, 'docs/e/idea.html', 'docs/e/poster.svg', ?, ?)",
        id, e % 7 == 0 ? "shelved" : "open", kRepo, kRepo, at, at));
    for (int n = 1; n <= 6; ++n) {
      // Links stay distinct because n is below 10: exploration 3, round 2 gives 32, and no other
      // pair does.
      const std::string pr = "https://github.com/acme/shop/pull/" + std::to_string(e * 10 + n);
      // Rounds 1 to 5 have ended and round 6 is left open. A poster version is set on even rounds
      // only, so 2, 4 and 6 have one.
      Must(db.Run(
          "INSERT INTO exploration_rounds (exploration_id, n, session, started_at, ended_at, pr_url, "
          "document_version, poster_version) VALUES (?, ?, 'ses_w', ?, ?, ?, 'abc', ?)",
          id, n, at, n < 6 ? std::optional(at) : std::nullopt, pr, n % 2 == 0 ? "def" : ""));
      // The link equals the round's pr_url and the answer came by event; the Merged check in the
      // benchmark below depends on both.
      Must(db.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key, "
          "satisfied_by_url, satisfied_by_state, answer, answered_at, answered_via) VALUES (NULL, 'merge?', "
          "'ses_w', ?, 'words', ?, ?, ?, 'merged', 'merged', ?, 'event')",
          at, id, "round-" + std::to_string(n) + "-pr", pr, at));
    }
    for (int r = 1; r <= 4; ++r)
      Must(db.Run("INSERT INTO exploration_research (exploration_id, round_n, topic, ref, at) VALUES (?, ?, 'a "
                  "topic', 'docs/e/research.md', ?)",
                  id, r, at));
    Must(db.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, "
                "step_key) VALUES (NULL, 'Go on?', 'ses_w', ?, 'one_of', ?, 'round-6')",
                at, id));
    if (e % 5 == 0)
      Must(db.Run("INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, "
                  "exploration_id) VALUES (?, 'a plan', 'stopped', ?, ?, ?, ?, ?)",
                  "P-" + std::to_string(e), kRepo, kRepo, at, at, id));
  }
  Must(db.Exec("COMMIT"));
}

// Each benchmark constructs its own planted store, before its timed loop starts.
struct Explorations : work::testdata::PlantedStore {
  Explorations() : PlantedStore(PlantExplorations) {}
};

void BM_ListExplorations200(benchmark::State& state) {
  Explorations b;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto v = work::listExplorationsOn(ctx, b.db(), "", false);
    // Stops the run when the listing is short or lacks its joined data, so a broken read is not
    // timed. Entry 0 has to be open, since a list leaves Merged false on shelved ones; E-200 is,
    // as 200 % 7 is 4.
    if (!v || v->size() != 200 || !(*v)[0].Document.Merged) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ListExplorations200)->Unit(benchmark::kMicrosecond);

// Uses the same row scanner with no rounds, questions or plans, so the gap between the two timings
// is the price of everything joined on.
void BM_ExplorationRowsAlone(benchmark::State& state) {
  Explorations b;
  const std::string sql = "SELECT " + std::string(work::kExplorationColumns) + " FROM explorations";
  for (auto _ : state) {
    auto v = work::queryAll<work::Exploration>(b.db(), work::scanExploration, sql);
    if (!v || v->size() != 200) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ExplorationRowsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
