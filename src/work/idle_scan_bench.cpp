// What one idle pass of the work scan costs the store: the rounds' pass,
// the left removals' pass after its stamp, and the plan sweep, over 100
// plans in motion with no open launch step and 200 open explorations whose
// rounds' sessions are all live. The pass must open no write transaction.
// The reference in the same run: the same reads alone, stepped by hand.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/bench_store.h"

namespace {

using namespace kesh;
using work::testdata::Must;

const std::string kRepo = "remote:github.com/acme/shop";

// Fills the store in one transaction with rows that give the pass plenty to read and nothing to
// settle.
void Plant(store::Db& db) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  const std::string at = work::stamp(t0);
  Must(db.Exec("BEGIN"));
  for (int p = 1; p <= 100; ++p) {
    const std::string id = "P-" + std::to_string(p);
    Must(db.Run(
        "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at) VALUES "
        "(?, 'a plan', 'in_motion', ?, ?, ?, ?, ?)",
        id, kRepo, kRepo, at, at, at));
    // Each plan has one launch step and three gates. The launch step already has an observed
    // session and time, so a search for launch steps without an observed_at finds none; the gates
    // leave both columns null.
    for (int s = 1; s <= 4; ++s) {
      const bool launch = s == 1;
      Must(db.Run(
          "INSERT INTO plan_steps (plan_id, key, kind, title, position, lane, created_at, updated_at, "
          "observed_session, observed_at) VALUES (?, ?, ?, 'a step', ?, 'builder', ?, ?, ?, ?)",
          id, "s" + std::to_string(s), launch ? "launch" : "gate", s, at, at,
          launch ? std::optional<std::string>("ses_l") : std::nullopt,
          launch ? std::optional<std::string>(at) : std::nullopt));
    }
  }
  for (int e = 1; e <= 200; ++e) {
    const std::string id = "E-" + std::to_string(e);
    Must(db.Run(
        "INSERT INTO explorations (id, title, repository, repository_key, created_at, updated_at) VALUES (?, 'an idea', "
        "?, ?, ?, ?)",
        id, kRepo, kRepo, at, at));
    // Round 1 is over and its question, planted next under the key round-1, is answered. Round 2
    // is left without an end, so the latest round of the exploration is the running one.
    Must(db.Run(
        "INSERT INTO exploration_rounds (exploration_id, n, session, started_at, ended_at) VALUES (?, 1, ?, ?, ?)",
        id, "ses_old", at, work::stamp(t0 + kHour)));
    Must(db.Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key, answer, "
        "answered_at, answered_via) VALUES (NULL, 'Go on?', 'ses_old', ?, 'one_of', ?, 'round-1', 'go_on', ?, 'app')",
        at, id, at));
    // The modulus spreads the 200 running rounds over 20 sessions, ses_0 to ses_19, ten rounds to
    // a session.
    Must(db.Run("INSERT INTO exploration_rounds (exploration_id, n, session, started_at) VALUES (?, 2, ?, ?)", id,
                "ses_" + std::to_string(e % 20), work::stamp(t0 + 2 * kHour)));
  }
  Must(db.Exec("COMMIT"));
}

// Holds the planted store and what the trace saw. The trace keeps a pointer to this object, so it
// must stay where it was built while the store is in use.
struct Scan {
  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  bool wrote = false;
  int64_t statements = 0;
  Scan() {
    work::Options o;
    // Reporting all sessions as live keeps the running rounds open; a session reported gone would
    // give the pass something to settle.
    o.SessionLive = [](std::string_view) { return true; };
    o.SessionSeen = [](std::string_view) { return true; };
    o.SessionStartedSince = [](std::string_view, std::string_view, Time) -> std::optional<work::LaunchSeen> {
      std::abort();  // no launch is open
    };
    auto s = work::SQLite::Open(dir.Sub("work.db"), std::move(o));
    if (!s) std::abort();
    store = std::move(*s);
    auto c = store->core().conn();
    if (!c) std::abort();
    Plant(**c);
    // Run once before the trace is set, so this first settling is neither counted nor mistaken for
    // a write of the idle pass.
    Must(store->Capabilities().left_removals->SettleLeftRemovals(Context::Background(), store->core().now()));
    // Every read of the pass takes the connection last given back, so this
    // one sees every statement the pass runs.
    (*c)->SetTrace([this](std::string_view sql) {
      ++statements;
      // A search from position 0 that must match at 0 is a prefix test. BEGIN IMMEDIATE takes
      // SQLite's write lock at once, even if no row is changed afterwards.
      if (sql.rfind("BEGIN IMMEDIATE", 0) == 0) wrote = true;
    });
  }
};

void BM_IdleScan(benchmark::State& state) {
  Scan s;
  const Context bg = Context::Background();
  for (auto _ : state) {
    // The three steps share one reading of the clock, as parts of a single pass.
    const Time now = s.store->core().now();
    Must(s.store->Capabilities().explorations->SettleRounds(bg, now));
    Must(s.store->Capabilities().left_removals->SettleLeftRemovals(bg, now));
    work::SweptLaunches swept = s.store->Capabilities().plans->PlanSweep(bg, now);
    // An ended launch would mean the pass had work to do, and the figure would no longer be that
    // of an idle pass.
    if (swept.Err || !swept.Ended.empty()) std::abort();
  }
  // The flag is checked after the loop, so one write in whichever iteration fails the run without
  // adding a check to the timed part.
  if (s.wrote) state.SkipWithError("the idle pass opened a write transaction");
  // Without this, a trace that saw nothing would leave the flag false and look like a pass that
  // wrote nothing.
  if (s.statements == 0) state.SkipWithError("the pass ran on a connection the trace did not see");
}
BENCHMARK(BM_IdleScan)->Unit(benchmark::kMicrosecond);

// Steps the statement to its end and adds up the text length of the columns, so the values are
// really fetched and the sum gives the caller something to keep.
int64_t Drain(store::Stmt& st) {
  int64_t n = 0;
  for (;;) {
    auto row = st.Step();
    if (!row) std::abort();
    if (!*row) return n;
    for (int c = 0; c < st.ColumnCount(); ++c) n += static_cast<int64_t>(st.TextView(c).size());
  }
}

void BM_IdleScanReadsAlone(benchmark::State& state) {
  Scan s;
  auto c = s.store->core().conn();
  if (!c) std::abort();
  store::Db& db = **c;
  // On the planted rows the first read returns the 200 running rounds. The second returns none,
  // because it wants a latest round that has ended, and the third none, because the launch steps
  // are all observed.
  const char* reads[] = {
      "SELECT exploration_id, n, session, COALESCE(started_at, '') FROM exploration_rounds WHERE ended_at IS NULL "
      "ORDER BY exploration_id, n",
      "SELECT r.exploration_id, r.n, r.session, r.ended_at FROM exploration_rounds r JOIN explorations e ON e.id = "
      "r.exploration_id WHERE e.state = 'open' AND r.ended_at IS NOT NULL AND r.n = (SELECT MAX(n) FROM "
      "exploration_rounds m WHERE m.exploration_id = r.exploration_id) AND NOT EXISTS (SELECT 1 FROM human_requests h "
      "WHERE h.step_plan = r.exploration_id AND h.step_key = 'round-' || r.n) AND NOT EXISTS (SELECT 1 FROM plans p "
      "WHERE p.exploration_id = r.exploration_id) ORDER BY CAST(substr(e.id, 3) AS INTEGER)",
      "SELECT DISTINCT s.plan_id FROM plan_steps s JOIN plans p ON p.id = s.plan_id WHERE s.kind = 'launch' AND "
      "s.observed_at IS NULL AND s.removed_at IS NULL AND p.state = 'in_motion' ORDER BY s.plan_id",
  };
  for (auto _ : state) {
    int64_t n = 0;
    for (const char* sql : reads) {
      // Prepared anew in each iteration, so the reference includes the cost of compiling the SQL.
      auto st = db.Prepare(sql);
      if (!st) std::abort();
      n += Drain(*st);
    }
    // Keeps the compiler from dropping the reads as unused work.
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_IdleScanReadsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
