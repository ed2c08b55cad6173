// One check-in with its board reply on a team of 20 people with 40
// machines, each holding a 20 KiB summary, on SQLite and on PostgreSQL:
// called on the service, and sent over loopback HTTP to its handler (the
// HTTP layer's own cost is the difference).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "http/client.h"
#include "http/testing/served.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/handler.h"
#include "teamsvc/keys.h"
#include "teamsvc/mailers.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"

namespace kesh::teamsvc {
namespace {

struct World {
  std::unique_ptr<sqldb::testing::TestDatabase> db;
  std::unique_ptr<Service> svc;
  std::vector<Caller> callers;
  std::vector<std::string> keys;  // callers[i]'s machine key
};

std::string summaryOf(int i) {
  std::string s = fmt::format(R"({{"person":{{"machine":"m_{}"}},"agents":[{{"name":"a","repo":"github.com/o/r"}}],"pad":")", i);
  s += std::string(20 * 1024 - s.size() - 2, 'x');
  return s + "\"}";
}

std::unique_ptr<World> makeWorld(sqldb::Dialect d, std::string* why) {
  auto w = std::make_unique<World>();
  auto t = sqldb::testing::TestDatabase::Make(d);
  if (!t) return *why = t.error().text(), nullptr;
  w->db = std::move(*t);
  Options o;
  o.forge = std::make_shared<FakeForge>();
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(w->db->dir().Sub("mail"))->release());
  auto svc = Service::Open(w->db->address(), std::move(o));
  if (!svc) return *why = svc.error().text(), nullptr;
  w->svc = std::move(*svc);
  const Context ctx;
  // Checked a minute ago, so no check-in asks the forge.
  const std::string at = Stamp(Now() - kMinute);
  Status planted = w->svc->Tx(ctx, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(tx.Exec(ctx, "INSERT INTO teams (id, name, created_by, created_at) VALUES ('t_1', 'Bench', 'p_0', ?)",
                     {at}));
    KESH_TRY(tx.Exec(ctx, "INSERT INTO team_repos (team_id, remote, added_at) VALUES ('t_1', 'github.com/o/r', ?)",
                     {at}));
    for (int p = 0; p < 20; ++p) {
      const std::string person = fmt::format("p_{}", p);
      KESH_TRY(tx.Exec(ctx, "INSERT INTO people (id, github_login, signed_in_at) VALUES (?, ?, ?)",
                       {person, fmt::format("login{}", p), at}));
      KESH_TRY(tx.Exec(ctx,
                       "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                       "VALUES (?, 't_1', ?, 'write', ?, ?)",
                       {person, p == 0 ? "owner" : "member", at, at}));
    }
    for (int m = 0; m < 40; ++m) {
      const std::string machine = fmt::format("m_{}", m), person = fmt::format("p_{}", m / 2);
      KESH_TRY(tx.Exec(ctx,
                       "INSERT INTO machines (id, person_id, name, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?)",
                       {machine, person, "machine " + machine, at, at}));
      KESH_TRY(tx.Exec(ctx, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) VALUES (?, 't_1', ?, ?)",
                       {machine, at, summaryOf(m)}));
      w->callers.push_back(Caller{person, fmt::format("login{}", m / 2), "", machine, "machine " + machine});
      const std::string key = fmt::format("ksh_{:064x}", m + 1);
      KESH_TRY(tx.Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, ?, ?)",
                       {HashOf(key), machine, at}));
      w->keys.push_back(key);
    }
    return Ok();
  });
  if (!planted) return *why = planted.error().text(), nullptr;
  if (d == sqldb::Dialect::kPostgres) (void)w->svc->db().Exec(ctx, "ANALYZE");
  return w;
}

void checkIn(benchmark::State& state, sqldb::Dialect d) {
  std::string why;
  std::unique_ptr<World> w = makeWorld(d, &why);
  if (!w) return state.SkipWithError(why.c_str());
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    const size_t m = i++ % w->callers.size();
    CheckInReq req{json::Raw::Trusted(summaryOf(static_cast<int>(m))), "c"};
    Result<Board> b = w->svc->CheckIn(ctx, "t_1", w->callers[m], req);
    if (!b) return state.SkipWithError(b.error().text().c_str());
    Result<std::string> reply = json::Encode(*b);
    benchmark::DoNotOptimize(reply);
  }
}

void checkInOverHttp(benchmark::State& state, sqldb::Dialect d) {
  std::string why;
  std::unique_ptr<World> w = makeWorld(d, &why);
  if (!w) return state.SkipWithError(why.c_str());
  Handler handler(*w->svc);
  kesh::testing::Served served([&](http::Request& req, http::Response& res) { handler.ServeHTTP(req, res); });
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    const size_t m = i++ % w->callers.size();
    http::ClientRequest r;
    r.method = "POST";
    r.url = served.url("/v1/teams/t_1:checkin");
    r.headers = {{"Authorization", "Bearer " + w->keys[m]}, {"Content-Type", "application/json"}};
    r.body = json::Encode(CheckInReq{json::Raw::Trusted(summaryOf(static_cast<int>(m))), "c"}).value();
    r.max_reply = 32 << 20;
    Result<http::ClientReply> reply = http::Exchange(ctx, r);
    if (!reply) return state.SkipWithError(reply.error().text().c_str());
    if (reply->status != 200) return state.SkipWithError(reply->body.c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_CheckInSqlite(benchmark::State& state) { checkIn(state, sqldb::Dialect::kSqlite); }
void BM_CheckInPostgres(benchmark::State& state) { checkIn(state, sqldb::Dialect::kPostgres); }
BENCHMARK(BM_CheckInSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckInPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_CheckInOverHttpSqlite(benchmark::State& state) { checkInOverHttp(state, sqldb::Dialect::kSqlite); }
void BM_CheckInOverHttpPostgres(benchmark::State& state) { checkInOverHttp(state, sqldb::Dialect::kPostgres); }
BENCHMARK(BM_CheckInOverHttpSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckInOverHttpPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kesh::teamsvc
