#include "teamsvc/schema.h"

#include <array>

#include <fmt/format.h>

#include "teamsvc/refusal.h"
#include "teamsvc/stamp.h"

namespace kesh::teamsvc {
namespace {

const Context kNoDeadline;

const std::array<sqldb::Sql, 20> kV1 = {
    "CREATE TABLE people (id TEXT PRIMARY KEY, github_login TEXT NOT NULL, github_id TEXT NOT NULL DEFAULT '', "
    "email TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', signed_in_at TEXT NOT NULL)",
    "CREATE UNIQUE INDEX people_login ON people (github_login)",
    "CREATE TABLE machines (id TEXT PRIMARY KEY, person_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', "
    "build TEXT NOT NULL DEFAULT '', joined_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, left_at TEXT NULL)",
    "CREATE INDEX machines_person ON machines (person_id)",
    "CREATE TABLE keys (hash TEXT PRIMARY KEY, machine_id TEXT NOT NULL, created_at TEXT NOT NULL, "
    "revoked_at TEXT NULL)",
    "CREATE INDEX keys_machine ON keys (machine_id)",
    "CREATE TABLE teams (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_by TEXT NOT NULL, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE team_repos (team_id TEXT NOT NULL, remote TEXT NOT NULL, visibility TEXT NOT NULL DEFAULT '', "
    "added_by TEXT NOT NULL DEFAULT '', added_at TEXT NOT NULL, PRIMARY KEY (team_id, remote))",
    "CREATE TABLE memberships (person_id TEXT NOT NULL, team_id TEXT NOT NULL, "
    "role TEXT NOT NULL CHECK (role IN ('owner', 'member')), "
    "access TEXT NOT NULL CHECK (access IN ('write', 'lost')), access_checked_at TEXT NOT NULL, "
    "access_note TEXT NOT NULL DEFAULT '', joined_at TEXT NOT NULL, suspended_since TEXT NULL, "
    "left_at TEXT NULL, PRIMARY KEY (person_id, team_id))",
    "CREATE INDEX memberships_team ON memberships (team_id)",
    "CREATE TABLE summaries (machine_id TEXT NOT NULL, team_id TEXT NOT NULL, received_at TEXT NOT NULL, "
    "body_json TEXT NOT NULL, PRIMARY KEY (machine_id, team_id))",
    "CREATE INDEX summaries_team ON summaries (team_id)",
    "CREATE TABLE invites (code_hash TEXT PRIMARY KEY, team_id TEXT NOT NULL, github_login TEXT NOT NULL, "
    "email TEXT NOT NULL DEFAULT '', made_by TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL, "
    "used_at TEXT NULL, emailed_at TEXT NULL)",
    "CREATE INDEX invites_login ON invites (github_login)",
    "CREATE INDEX invites_team ON invites (team_id)",
    "CREATE TABLE installations (github_account TEXT PRIMARY KEY, installation_id TEXT NOT NULL, "
    "seen_at TEXT NOT NULL)",
    "CREATE TABLE login_flows (id TEXT PRIMARY KEY, device_code TEXT NOT NULL, user_code TEXT NOT NULL DEFAULT '', "
    "interval_s INTEGER NOT NULL DEFAULT 5, machine TEXT NOT NULL DEFAULT '', machine_name TEXT NOT NULL DEFAULT '', "
    "build TEXT NOT NULL DEFAULT '', "
    "state TEXT NOT NULL CHECK (state IN ('pending', 'used', 'expired', 'refused')), created_at TEXT NOT NULL, "
    "expires_at TEXT NOT NULL, last_poll_at TEXT NULL)",
    "CREATE TABLE events (id TEXT PRIMARY KEY, at TEXT NOT NULL, kind TEXT NOT NULL, "
    "team_id TEXT NOT NULL DEFAULT '', person_id TEXT NOT NULL DEFAULT '', actor TEXT NOT NULL DEFAULT '', "
    "data TEXT NOT NULL DEFAULT '{}')",
    "CREATE INDEX events_team ON events (team_id)",
    "CREATE TABLE idempotency (machine_id TEXT NOT NULL, key TEXT NOT NULL, route TEXT NOT NULL, "
    "status INTEGER NOT NULL, body TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (machine_id, key))",
};

const std::array<sqldb::Sql, 1> kV2 = {
    "CREATE TABLE plan_copies (team_id TEXT NOT NULL, machine_id TEXT NOT NULL, plan_id TEXT NOT NULL, "
    "hash TEXT NOT NULL, body_json TEXT NOT NULL, received_at TEXT NOT NULL, "
    "PRIMARY KEY (team_id, machine_id, plan_id))",
};

// Who holds an idempotency key's claim and until when, so a claim whose
// call is gone can be taken over.
const std::array<sqldb::Sql, 2> kV3 = {
    "ALTER TABLE idempotency ADD COLUMN claimed_by TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE idempotency ADD COLUMN claim_until TEXT NOT NULL DEFAULT ''",
};

// A reply that carries a value shown once (an invitation's code), kept
// sealed for the machine that asked, so that machine's resend gets it.
const std::array<sqldb::Sql, 1> kV4 = {
    "ALTER TABLE idempotency ADD COLUMN sealed TEXT NOT NULL DEFAULT ''",
};

const std::array<Migration, 4> kMigrations = {{
    {1, "the v1 team schema", kV1},
    {2, "plan copies", kV2},
    {3, "idempotency claims", kV3},
    {4, "sealed replies", kV4},
}};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

Status ApplyMigration(sqldb::Db& db, const Migration& m, Time at) {
  const auto wrap = [&](const Error& e, std::string_view extra = "") {
    return Wrap(e, fmt::format("teamsvc: migration {:03d} ({}){}", m.n, m.name, extra));
  };
  Result<std::unique_ptr<sqldb::Tx>> tx = db.Begin(kNoDeadline);
  if (!tx) return Fail(wrap(tx.error()));
  for (const sqldb::Sql& stmt : m.stmts) {
    Result<int64_t> done = (*tx)->Exec(kNoDeadline, stmt);
    if (!done) {
      (void)(*tx)->Rollback();
      return Fail(wrap(done.error()));
    }
  }
  Result<int64_t> row = (*tx)->Exec(kNoDeadline, "INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                                    {m.n, Stamp(at)});
  if (!row) {
    (void)(*tx)->Rollback();
    return Fail(wrap(row.error(), ": recording the version"));
  }
  return (*tx)->Commit();
}

Status Migrate(sqldb::Db& db, const std::function<Time()>& now) {
  Result<int64_t> made = db.Exec(
      kNoDeadline, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  if (!made) return Fail(Wrap(made.error(), "teamsvc: creating schema_version"));
  Result<sqldb::Row> top = db.QueryRow(kNoDeadline, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!top) return Fail(Wrap(top.error(), "teamsvc: reading schema_version"));
  const int64_t version = top->Int64(0);
  if (version > kSchemaVersion)
    return Fail(Refuse(fmt::format(
        "this team database is at schema version {} and this Kesh understands version {} — it was written by a "
        "newer Kesh, so upgrade the service before opening it.",
        version, kSchemaVersion)));
  for (const Migration& m : kMigrations) {
    if (m.n <= version) continue;
    KESH_TRY(ApplyMigration(db, m, now()));
  }
  return Ok();
}

}  // namespace kesh::teamsvc
