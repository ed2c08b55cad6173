/*
 * Runs one script against a new database of each dialect and returns each side's transcript and
 * table dump, leaving the comparison to the caller. Everything that could differ between runs is
 * pinned: the clock moves only on Advance, the random bytes come from a counter, and the rows are
 * dumped in a fixed order.
 */
#include "teamsvc/testing/parity.h"

#include <cstring>

#include "base/hash.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/mailers.h"

namespace kesh::teamsvc::testing {
namespace {

struct DumpedTable {
  std::string_view name;
  sqldb::Sql query;
};

// The "C" collation compares text by bytes. A database's default collation may follow a locale and
// order the same ids differently, which would make equal tables dump differently.
const std::vector<DumpedTable>& dumpedTables() {
  static const std::vector<DumpedTable> tables = {
      {"schema_version", "SELECT * FROM schema_version ORDER BY version"},
      {"people", "SELECT * FROM people ORDER BY id COLLATE \"C\""},
      {"machines", "SELECT * FROM machines ORDER BY id COLLATE \"C\""},
      {"keys", "SELECT * FROM keys ORDER BY hash COLLATE \"C\""},
      {"teams", "SELECT * FROM teams ORDER BY id COLLATE \"C\""},
      {"team_repos", "SELECT * FROM team_repos ORDER BY team_id COLLATE \"C\", remote COLLATE \"C\""},
      {"memberships", "SELECT * FROM memberships ORDER BY person_id COLLATE \"C\", team_id COLLATE \"C\""},
      {"summaries", "SELECT * FROM summaries ORDER BY machine_id COLLATE \"C\", team_id COLLATE \"C\""},
      {"invites", "SELECT * FROM invites ORDER BY code_hash COLLATE \"C\""},
      {"installations", "SELECT * FROM installations ORDER BY github_account COLLATE \"C\""},
      {"login_flows", "SELECT * FROM login_flows ORDER BY id COLLATE \"C\""},
      {"events", "SELECT * FROM events ORDER BY id COLLATE \"C\""},
      // Who holds a claim and until when are this process's and the wall
      // clock's, the same on neither run.
      {"idempotency",
       "SELECT machine_id, key, route, status, body, created_at FROM idempotency ORDER BY machine_id COLLATE \"C\", "
       "key COLLATE \"C\""},
      {"plan_copies",
       "SELECT * FROM plan_copies ORDER BY team_id COLLATE \"C\", machine_id COLLATE \"C\", plan_id COLLATE \"C\""},
  };
  return tables;
}

}  // namespace

Time StepClock::Now() const {
  kesh::MutexLock lock(mu_);
  return now_;
}

void StepClock::Advance(Duration d) {
  kesh::MutexLock lock(mu_);
  now_ += d;
}

// Each 32-byte block is the SHA-256 of the counter in decimal. From seed 42, a request for 40
// bytes takes all of the digest of "42" and 8 bytes of that of "43", and the next request starts
// at "44". The bytes therefore depend on how the requests are split as well as on their total.
// Copies of the returned function share one counter through the shared_ptr.
RandomSource ScriptedRandom(uint64_t seed) {
  auto state = std::make_shared<std::pair<kesh::Mutex, uint64_t>>();
  state->second = seed;
  return [state](std::span<uint8_t> out) -> Status {
    kesh::MutexLock lock(state->first);
    for (size_t i = 0; i < out.size(); i += 32) {
      const Sha256Digest d = Sha256(std::to_string(state->second++));
      std::memcpy(out.data() + i, d.data(), std::min<size_t>(32, out.size() - i));
    }
    return Ok();
  };
}

Reply ParityWorld::Call(const std::string& method, const std::string& target, const std::string& key,
                        std::optional<std::string> body) {
  // The qualified name is needed because this member hides the free function Call.
  Reply r = testing::Call(handler, method, target, key, std::move(body));
  transcript += method + " " + target + " -> " + r.Text() + "\n";
  return r;
}

Result<std::string> DumpTables(sqldb::Db& db) {
  std::string out;
  for (const DumpedTable& t : dumpedTables()) {
    out += "== " + std::string(t.name) + "\n";
    KESH_ASSIGN_OR_RETURN(sqldb::Rows rows, db.Query(Context(), t.query));
    for (const sqldb::Row& r : rows.rows) {
      for (size_t i = 0; i < r.size(); ++i) {
        if (i > 0) out += " | ";
        // Quotes go around values only, so a null prints as NULL and the text NULL as 'NULL'.
        out += r.IsNull(i) ? "NULL" : "'" + r.Text(i) + "'";
      }
      out += "\n";
    }
  }
  return out;
}

Result<std::vector<ParitySide>> RunParity(const ParityScript& script, FakeData forge_data) {
  std::vector<ParitySide> sides;
  for (sqldb::Dialect d : sqldb::testing::kBothDialects) {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::testing::TestDatabase> t, sqldb::testing::TestDatabase::Make(d));
    // Fn() captures this clock's address, so the clock is declared before the forge and the
    // service and outlives both locals.
    StepClock clock(FromUnix(1767323045, 123456789));
    auto forge = std::make_shared<FakeForge>(forge_data);
    forge->now = clock.Fn();
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<DirMailer> mailer, DirMailer::New(t->dir().Sub("mail")));
    Options o;
    o.forge = forge;
    o.mailer = std::move(mailer);
    o.public_host = "team.example.com";
    o.env = "parity";
    o.now = clock.Fn();
    // A new source for each side starts the counter at 42 again; one shared by both would give the
    // second side other bytes.
    o.random = ScriptedRandom(42);
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Service> svc, Service::Open(t->address(), std::move(o)));
    Handler handler(*svc);
    ParityWorld world{*svc, handler, clock, forge, {}};
    script(world);
    // The dump goes through the service's own database handle, so it is taken before Close.
    KESH_ASSIGN_OR_RETURN(std::string dump, DumpTables(svc->db()));
    sides.push_back({d, std::move(world.transcript), std::move(dump)});
    KESH_TRY(svc->Close());
  }
  return sides;
}

}  // namespace kesh::teamsvc::testing
