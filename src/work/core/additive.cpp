#include "work/core/additive.h"

#include "base/scope_exit.h"

#include <fmt/format.h>

#include "journal/journal.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/internal.h"
#include "work/core/schema_sql.h"

namespace kesh::work {
namespace {

bool Duplicate(const Error& err) { return err.text().find("duplicate column") != std::string::npos; }

// An ALTER that may find its column in place already.
Status Tolerated(store::Db& db, const std::string& sql, const std::string& what) {
  auto st = db.Exec(sql);
  if (st || Duplicate(st.error())) return Ok();
  return ::kesh::Fail(Wrap(std::move(st).error(), what));
}

Status Exec(store::Db& db, const std::string& sql, const std::string& what) {
  auto st = db.Exec(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  return Ok();
}

// The mirror's poll state moved from repositories to targets: carry what an
// older file kept per repository, once, without touching a target in place.
Status CarryMirrorPollState(store::Db& db) {
  KESH_ASSIGN_OR_RETURN(
      int64_t legacy,
      db.QueryInt64("SELECT count(*) FROM pragma_table_info('mirror_repos') WHERE name='poll_target_key'"));
  std::string sql =
      "INSERT OR IGNORE INTO mirror_targets (target_key, gate_reason, gated_at, etag, since, "
      "since_cursor, polled_at, full_read_at, full_cursor, poll_error, poll_error_at) "
      "SELECT repository_key, gate_reason, gated_at, etag, since, since_cursor, polled_at, "
      "full_read_at, full_cursor, poll_error, poll_error_at FROM mirror_repos "
      "WHERE ((target_key = repository_key AND target_key <> '') OR (target_key = '' AND level <> '')) "
      "AND (etag <> '' OR since <> '' OR polled_at IS NOT NULL)";
  if (legacy > 0) sql += " AND poll_target_key = repository_key";
  KESH_TRY(db.Exec(sql));
  KESH_TRY(db.Exec(
      "INSERT OR IGNORE INTO mirror_targets(target_key) SELECT DISTINCT target_key FROM mirror_repos "
      "WHERE target_key<>''"));
  return db.Exec("CREATE INDEX IF NOT EXISTS mirror_repos_target ON mirror_repos(target_key)");
}

// A queued comment that names outputs needs the repository they belong to;
// older builds left it out.
Status RepairCommentPayloads(store::Db& db) {
  return db.Exec(
      "UPDATE issue_outbox SET payload = json_set(payload, '$.repository', "
      "(SELECT COALESCE(t.repository, '') FROM tasks t WHERE t.id = issue_outbox.task_id)) "
      "WHERE op = 'comment' "
      "AND CASE WHEN json_valid(payload) THEN json_type(payload, '$.outputs') IS NOT NULL "
      "AND json_type(payload, '$.repository') IS NULL ELSE 0 END "
      "AND EXISTS (SELECT 1 FROM tasks t WHERE t.id = issue_outbox.task_id)");
}

// The one-time marker_repo column, filled from each cached body's marker in
// the same transaction that adds it, so a failure leaves it for next time.
Status MarkerRepoColumn(store::Db& db, const internal::MarkerReader& issueMarkerRepository) {
  KESH_ASSIGN_OR_RETURN(
      int64_t have,
      db.QueryInt64("SELECT count(*) FROM pragma_table_info('issue_cache') WHERE name='marker_repo'"));
  if (have > 0 || !issueMarkerRepository) return Ok();
  KESH_ASSIGN_OR_RETURN(store::Tx tx, db.BeginImmediate());
  // Another process may have committed the repair while this one waited.
  KESH_ASSIGN_OR_RETURN(
      have,
      db.QueryInt64("SELECT count(*) FROM pragma_table_info('issue_cache') WHERE name='marker_repo'"));
  if (have > 0) return tx.Commit();
  KESH_TRY(db.Exec("ALTER TABLE issue_cache ADD COLUMN marker_repo TEXT NOT NULL DEFAULT ''"));
  struct Cached {
    std::string repo;
    int64_t number;
    std::string body;
  };
  std::vector<Cached> rows;
  {
    KESH_ASSIGN_OR_RETURN(
        store::Stmt st,
        db.PrepareUncached("SELECT repository_key, number, body FROM issue_cache "
                           "WHERE marker_repo = '' AND instr(body, '<!-- kesh:task') > 0"));
    KESH_TRY(store::EachRow(st, [&](const store::Stmt& row) {
      rows.push_back({row.Text(0), row.Int64(1), row.Text(2)});
    }));
  }
  for (const Cached& c : rows) {
    std::string marker = issueMarkerRepository(c.body);
    KESH_TRY(db.Run("UPDATE issue_cache SET marker_repo=? WHERE repository_key=? AND number=? AND body=?",
                    marker, c.repo, c.number, c.body));
  }
  return tx.Commit();
}

}  // namespace

bool noSuchTable(const Error& err) { return err.text().find("no such table") != std::string::npos; }
bool noSuchColumn(const Error& err) { return err.text().find("no such column") != std::string::npos; }

Error NotYetOpened(Error err) {
  if (!noSuchTable(err) && !noSuchColumn(err)) return err;
  return MakeRefusal(
      "this work database lacks a table or column this Kesh expects — it has not yet been opened for "
      "writing by this Kesh; start the daemon to bring it up to date — if one is already running, it is "
      "most likely an older Kesh: restart it.");
}

Result<MetaValue> metaValue(store::Db& q, std::string_view key) {
  auto fail = [](Error e) -> Result<MetaValue> {
    if (noSuchTable(e)) return MetaValue{};
    return ::kesh::Fail(std::move(e));
  };
  auto value = store::FirstValue<std::string>(q, {"SELECT value FROM meta WHERE key = ?"}, key);
  if (!value) return fail(std::move(value).error());
  if (!*value) return MetaValue{};
  return MetaValue{std::move(**value), true};
}

namespace internal {

Status ensureAdditive(store::Db& db, const internal::MarkerReader& issueMarkerRepository) {
  // The tables, columns and indexes below hold nothing that cannot be made
  // again (a new file makes dozens, each its own commit): they commit
  // without a sync each, and become durable with the next commit made with
  // full syncing, which syncs the whole log. With no checkpoint from this
  // connection meanwhile, the database file is never written ahead of the
  // log, so a crash loses at most some of them, made again at the next open.
  bool quick = static_cast<bool>(db.Exec("PRAGMA wal_autocheckpoint = 0"));
  if (quick && !db.Exec("PRAGMA synchronous = OFF")) {
    (void)db.Exec("PRAGMA wal_autocheckpoint = 1000");
    quick = false;
  }
  auto settle = [&]() -> Status {
    if (!quick) return Ok();
    quick = false;
    KESH_TRY(db.Exec("PRAGMA synchronous = FULL"));
    return db.Exec("PRAGMA wal_autocheckpoint = 1000");
  };
  ScopeExit restore([&] { (void)settle(); });
  for (const std::string& sql : AdditiveStatements())
    KESH_TRY(Exec(db, sql, "work: creating the additive tables and indexes"));
  for (const char* col : {"superseded_at", "done_at"})
    KESH_TRY(Tolerated(db, fmt::format("ALTER TABLE fold_suggestions ADD COLUMN {} TEXT", col),
                       fmt::format("work: adding {} to fold_suggestions", col)));
  KESH_TRY(Tolerated(db, "ALTER TABLE task_addenda ADD COLUMN done_at TEXT",
                     "work: adding done_at to task_addenda"));
  KESH_TRY(Tolerated(db, "ALTER TABLE issue_cache ADD COLUMN comments INTEGER NOT NULL DEFAULT 0",
                     "work: adding comments to issue_cache"));
  KESH_TRY(Tolerated(db, "ALTER TABLE create_pauses ADD COLUMN repository TEXT NOT NULL DEFAULT ''",
                     "work: adding repository to create_pauses"));
  KESH_TRY(Tolerated(db, "ALTER TABLE plans ADD COLUMN repository_key TEXT NOT NULL DEFAULT ''",
                     "work: adding repository_key to plans"));
  KESH_TRY(Exec(db, "CREATE INDEX IF NOT EXISTS plans_repository ON plans(repository_key)",
                "work: indexing the plans by repository"));
  KESH_TRY(ensureColumns(db, "plans",
                         {{"exploration_id", "ALTER TABLE plans ADD COLUMN exploration_id TEXT"},
                          {"replaces", "ALTER TABLE plans ADD COLUMN replaces TEXT"}}));
  KESH_TRY(ensureColumns(db, "plan_steps",
                         {{"observed_helper", "ALTER TABLE plan_steps ADD COLUMN observed_helper TEXT"}}));
  KESH_TRY(ensureColumns(
      db, "tasks", {{"drafted_from", "ALTER TABLE tasks ADD COLUMN drafted_from TEXT NOT NULL DEFAULT ''"}}));
  KESH_TRY(ensureColumns(
      db, "worker_slots", {{"task", "ALTER TABLE worker_slots ADD COLUMN task TEXT NOT NULL DEFAULT ''"}}));
  KESH_TRY(Exec(db,
                "CREATE INDEX IF NOT EXISTS worker_slots_task ON worker_slots(task, reserved_at) WHERE "
                "task != ''",
                "work: indexing the worker slots by task"));
  KESH_TRY(ensureColumns(
      db, "explorations",
      {{"poster_ref", "ALTER TABLE explorations ADD COLUMN poster_ref TEXT NOT NULL DEFAULT ''"}}));
  KESH_TRY(ensureColumns(
      db, "exploration_rounds",
      {{"poster_version",
        "ALTER TABLE exploration_rounds ADD COLUMN poster_version TEXT NOT NULL DEFAULT ''"}}));
  KESH_TRY(Exec(db,
                "CREATE INDEX IF NOT EXISTS plans_exploration ON plans(exploration_id) WHERE "
                "exploration_id IS NOT NULL",
                "work: indexing the plans by exploration"));
  KESH_TRY(Exec(db,
                "CREATE INDEX IF NOT EXISTS plans_replaces ON plans(replaces) WHERE replaces IS NOT NULL",
                "work: indexing the plans by what they replace"));
  auto questions = tableColumnSet(db, "human_requests");
  if (!questions)
    return ::kesh::Fail(Wrap(std::move(questions).error(), "work: reading the human_requests table"));
  if (questions->count("step_plan")) {
    KESH_TRY(Exec(db,
                  "CREATE INDEX IF NOT EXISTS human_requests_step ON human_requests(step_plan, step_key, "
                  "id DESC) WHERE step_plan IS NOT NULL",
                  "work: indexing the questions by their record"));
  }
  KESH_TRY(Tolerated(db, "ALTER TABLE issue_outbox ADD COLUMN started_at TEXT",
                     "work: adding started_at to issue_outbox"));
  for (const auto& [table, def] : TopUps())
    KESH_TRY(Tolerated(db, "ALTER TABLE " + table + " ADD COLUMN " + def,
                       fmt::format("work: adding {} to {}", def, table)));
  // The offer pass asks for the newest keyed answer before every
  // maintainer pass; without this it reads the whole questions table.
  KESH_TRY(Exec(db,
                "CREATE INDEX IF NOT EXISTS human_requests_keyed_answers ON human_requests(answered_at) WHERE "
                "rule_key <> '' AND answered_at IS NOT NULL",
                "work: indexing the keyed answers by when they were answered"));
  // What follows moves rows: synced commit by commit again.
  KESH_TRY(settle());
  KESH_TRY(CarryMirrorPollState(db));
  KESH_TRY(RepairCommentPayloads(db));
  KESH_TRY(MarkerRepoColumn(db, issueMarkerRepository));
  return journal::Ensure(db);
}

}  // namespace internal
}  // namespace kesh::work
