// The key check every keyed call pays: one indexed lookup of the key's
// digest joined to its machine and person, over 10,000 machines, on SQLite
// and on PostgreSQL.

#include <benchmark/benchmark.h>

#include <memory>

#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/mailers.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"

namespace kesh::teamsvc {
namespace {

constexpr int kMachines = 10000;

// Members are destroyed in reverse order, so the service goes before the database it has open.
struct World {
  std::unique_ptr<sqldb::testing::TestDatabase> db;
  std::unique_ptr<Service> svc;
  std::vector<std::string> keys;
};

// Null on failure, with the reason in *why for the benchmark to report.
std::unique_ptr<World> makeWorld(sqldb::Dialect d, std::string* why) {
  auto w = std::make_unique<World>();
  auto t = sqldb::testing::TestDatabase::Make(d);
  if (!t) {
    *why = t.error().text();
    return nullptr;
  }
  w->db = std::move(*t);
  Options o;
  o.forge = std::make_shared<FakeForge>();
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(w->db->dir().Sub("mail"))->release());
  auto svc = Service::Open(w->db->address(), std::move(o));
  if (!svc) {
    *why = svc.error().text();
    return nullptr;
  }
  w->svc = std::move(*svc);
  const Context ctx;
  const std::string at = Stamp(FromUnix(1767323045));
  // One transaction for all 25,000 rows (5,000 people, 10,000 machines, 10,000 keys), so planting
  // costs one commit instead of one per row.
  Status planted = w->svc->Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    for (int i = 0; i < kMachines; ++i) {
      const std::string n = std::to_string(i);
      const std::string person = "p_" + n, machine = "m_" + n;
      // The key is derived from the machine's number and so is the same in each run. The table
      // gets only its hash; the key itself is needed later for the bearer header.
      const std::string key = std::string(kKeyPrefix) + HashOf("bench" + n);
      // Two machines share a person: machines 6 and 7 both belong to p_6. The even pass comes
      // first, so the person exists before either machine refers to it.
      if (i % 2 == 0)
        KESH_TRY(tx.Exec(ctx, "INSERT INTO people (id, github_login, signed_in_at) VALUES (?, ?, ?)",
                         {person, "login" + n, at}));
      KESH_TRY(tx.Exec(ctx,
                       "INSERT INTO machines (id, person_id, name, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?)",
                       {machine, "p_" + std::to_string(i - i % 2), "machine " + n, at, at}));
      KESH_TRY(tx.Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, ?, ?)",
                       {HashOf(key), machine, at}));
      // Keeps the keys of machines 0, 97, 194 and so on to 9991: 104 keys spread over the whole
      // table, so the lookups do not all fall on neighbouring rows.
      if (i % 97 == 0) w->keys.push_back(key);
    }
    return Ok();
  });
  if (!planted) {
    *why = planted.error().text();
    return nullptr;
  }
  // Gives the planner statistics for the rows just loaded. A failure is ignored, as the lookup
  // works without them.
  if (d == sqldb::Dialect::kPostgres) (void)w->svc->db().Exec(ctx, "ANALYZE");
  return w;
}

void authenticate(benchmark::State& state, sqldb::Dialect d) {
  std::string why;
  std::unique_ptr<World> w = makeWorld(d, &why);
  if (!w) return state.SkipWithError(why.c_str());
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round the 104 keys however many iterations the library chooses. The world is
    // built before the loop and is not timed.
    Result<Caller> c = w->svc->Authenticate(ctx, "Bearer " + w->keys[i++ % w->keys.size()]);
    if (!c) return state.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
}

void BM_AuthenticateSqlite(benchmark::State& state) { authenticate(state, sqldb::Dialect::kSqlite); }
void BM_AuthenticatePostgres(benchmark::State& state) { authenticate(state, sqldb::Dialect::kPostgres); }
BENCHMARK(BM_AuthenticateSqlite)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AuthenticatePostgres)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kesh::teamsvc
