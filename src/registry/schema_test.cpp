/*
 * Runs the registry's schema steps against SQLite files in temporary directories and reads the
 * outcome back with SQL. A test opens its file through OpenFile, which applies no schema, then
 * brings it to a starting state: empty, at version 1, damaged, or newer than this build. It then
 * calls PrepareSchema, Migrate or RefuseUnmigrated, and the helpers query SQLite's own catalogue,
 * so the checks do not rest on the schema code's own reading of the file. Several tests prepare
 * the same connection twice, because a file already at the current version takes a different path
 * from one just migrated.
 */
#include "registry/schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "registry/testing/store_util.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::Count;

// No schema step runs here, so the caller decides what the file holds before the code under test
// sees it. EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
// value.
std::unique_ptr<store::Db> OpenFile(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions());
  EXPECT_TRUE(db.has_value()) << db.error().text();
  return std::move(*db);
}

bool HasColumn(store::Db& db, const std::string& table, const std::string& column) {
  return Count(db, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" +
                       column + "'") == 1;
}

// Matches the name alone, not the type: a view or index called "upkeep" counts as much as a table
// would.
bool HasObject(store::Db& db, const std::string& name) {
  return Count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = '" + name + "'") == 1;
}

// A family's tables as a family declares them: a table, its index, and a
// column added since the table was first made.
const std::vector<FamilySchema> kNotes = {{
    .name = "notes",
    .tables = {"CREATE TABLE IF NOT EXISTS notes_rows (\n"
               "  id TEXT PRIMARY KEY,\n"
               "  body TEXT NOT NULL DEFAULT ''\n"
               ")",
               "CREATE INDEX IF NOT EXISTS notes_rows_body ON notes_rows(body)"},
    .columns = {"ALTER TABLE notes_rows ADD COLUMN tag TEXT NOT NULL DEFAULT ''"},
}};

// The rowid of the named object in sqlite_schema: the order it was made in.
int64_t MadeAt(store::Db& db, const std::string& name) {
  // New schema rows get rising rowids as long as nothing is dropped, so this suits freshly made
  // files. A table with a TEXT primary key also takes a row for its automatic index, just after
  // its own, so neighbouring statements need not have neighbouring rowids.
  return Count(db, "SELECT rowid FROM sqlite_schema WHERE name = '" + name + "'");
}

// An empty file goes through both migrations and then gets the additive statements in one
// transaction; the second half reopens it at the current version, where the whole-schema check
// applies.
TEST(RegistrySchema, NewFileEndsAtVersionTwoWithEveryTable) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));

  // One row per migration applied, not one row holding the latest version. The fake clock has not
  // moved between them, so both carry the same time.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version WHERE applied_at = "
                       "'2024-01-02T03:04:05.000000000Z'"),
            2);
  for (const char* name :
       {"meta", "agents", "agents_name_slug", "agent_also_declared_in", "sessions",
        "sessions_last_event", "sessions_started", "sessions_agent", "sessions_cwd_seen",
        "sessions_runtime_pid", "sessions_native", "session_threads", "session_inflight",
        "session_inflight_started", "session_closed_calls", "session_closed_at",
        "session_pending_briefs", "session_background_tasks", "ours", "ours_at", "upkeep",
        "owner_answers", "owner_answers_at", "owner_statements", "owner_statements_at",
        "journal", "receipts",
        "transcript_files", "usage_samples", "usage_samples_file", "usage_samples_at",
        "transcript_seen", "transcript_seen_file"}) {
    EXPECT_TRUE(HasObject(*db, name)) << name;
  }
  // The three columns arrive by different routes: limit_hit_at from migration 2, plan from a
  // column addition, and offered from the table's own CREATE statement. The ALTER for offered then
  // meets "duplicate column", which PrepareSchema passes over.
  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"sessions", "limit_hit_at"},
                                                        {"sessions", "plan"},
                                                        {"owner_answers", "offered"}}) {
    EXPECT_TRUE(HasColumn(*db, table, column)) << table << "." << column;
  }
  // No family handed in: no family's table.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'scratchpad%'"), 0);
  // Five statements of the registry's own come before the families' place and eight after it, two
  // of those being the journal's: 5 + 8 = 13. A new additive statement changes this number.
  EXPECT_EQ(AdditiveTables().size(), 13u);
  EXPECT_EQ(ColumnAdditions().size(), 2u);
  EXPECT_EQ(Migrations().at(0).statements.size(), 20u);
  // The new file's steps committed without syncs; the connection syncs
  // fully and checkpoints again, as every store connection does.
  EXPECT_EQ(Count(*db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(Count(*db, "PRAGMA wal_autocheckpoint"), 1000);

  // A second open adds no version row and changes nothing.
  clock.Advance(kHour);
  int64_t objects = Count(*db, "SELECT COUNT(*) FROM sqlite_schema");
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_schema"), objects);
  EXPECT_EQ(Count(*db, "PRAGMA synchronous"), 2);
  EXPECT_EQ(Count(*db, "PRAGMA wal_autocheckpoint"), 1000);
}

TEST(RegistrySchema, VersionOneFileGetsOnlyTheSecondMigration) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(store::EnsureSchemaTable(*db));
  // Applied directly because Migrate would run both migrations and leave no version 1 file to
  // start from.
  ASSERT_TRUE(store::ApplyMigration(*db, Migrations()[0], clock.Now(), "registry"));
  ASSERT_TRUE(db->Exec("INSERT INTO sessions (id) VALUES ('ses_a')"));
  // Moves the time from 03:04:05 to 04:04:05, so the stamp on version 2 tells this open's
  // migration from the one applied above.
  clock.Advance(kHour);
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version WHERE version = 2 AND applied_at = "
                       "'2024-01-02T04:04:05.000000000Z'"),
            1);
  // Older rows gain the new columns with their defaults.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions WHERE limit_hit_at = '' AND plan = ''"), 1);
}

TEST(RegistrySchema, AFamilysTablesAreMadeBetweenTheOwnersWordsAndTheJournal) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
  // In the new file's one transaction, where a family's tables have always
  // stood: after the owner's words, before the journal's tables.
  EXPECT_EQ(MadeAt(*db, "notes_rows"), MadeAt(*db, "owner_statements_at") + 1);
  EXPECT_LT(MadeAt(*db, "notes_rows_body"), MadeAt(*db, "transcript_files"));
  EXPECT_TRUE(HasColumn(*db, "notes_rows", "tag"));
  // The 13 of the registry plus the family's table and index.
  EXPECT_EQ(AdditiveTables(kNotes).size(), 15u);
  EXPECT_EQ(ColumnAdditions(kNotes).front(), kNotes[0].columns[0]);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 2);

  // An opener that hands in no family leaves the family's tables as they are.
  ASSERT_TRUE(db->Exec("INSERT INTO notes_rows (id) VALUES ('n')"));
  // The whole-schema check is built from the statements of this call, so without the family it
  // neither looks for notes_rows nor touches it.
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM notes_rows WHERE tag = ''"), 1);

  // A file made without the family gets its tables at the first open that
  // hands them in.
  testing::TempDir other;
  auto bare = OpenFile(other.Sub("registry.db"));
  ASSERT_TRUE(PrepareSchema(*bare, other.Sub("registry.db"), clock));
  EXPECT_FALSE(HasObject(*bare, "notes_rows"));
  // The file is already at version 2, so no migration runs. The check misses the family's objects
  // and the statements run after all, each on its own, without the transaction a migrated file
  // gets.
  ASSERT_TRUE(PrepareSchema(*bare, other.Sub("registry.db"), clock, kNotes));
  EXPECT_TRUE(HasObject(*bare, "notes_rows_body"));
  EXPECT_TRUE(HasColumn(*bare, "notes_rows", "tag"));
}

TEST(RegistrySchema, OlderSideTablesGainTheirColumnsWithDefaults) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  // The tables exist before any version is recorded, so CREATE TABLE IF NOT EXISTS passes over
  // them and the new columns can come only from the ALTER statements. The old shapes must still
  // hold body and answered_at, since the additive indexes are built on those columns.
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE notes_rows (id TEXT PRIMARY KEY, body TEXT NOT NULL DEFAULT '');"
      "INSERT INTO notes_rows (id) VALUES ('x');"
      "CREATE TABLE owner_answers (session_id TEXT NOT NULL, tool_use_id TEXT NOT NULL, q_index "
      "INTEGER NOT NULL, answered_at TEXT NOT NULL, PRIMARY KEY (session_id, tool_use_id, "
      "q_index));"
      "INSERT INTO owner_answers VALUES ('s', 't', 0, 'a');"));
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM notes_rows WHERE tag = ''"), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM owner_answers WHERE offered = '[]'"), 1);
  // A file with tables but no journal yet was copied aside first.
  EXPECT_TRUE(testutil::Exists(dir.Sub("registry.db.before-journal.bak")));
}

// Every object's type, name and text, in name order: what the statements made.
std::string SchemaDump(store::Db& db) {
  // Ordering by name and leaving out rowid and root page lets an object that was dropped and made
  // again compare equal to the first one.
  auto st = db.PrepareUncached("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name");
  EXPECT_TRUE(st.has_value());
  std::string out;
  while (*st->Step()) out += st->Text(0) + " " + st->Text(1) + " " + st->Text(2) + " " +
                             st->Text(3) + "\n";
  return out;
}

TEST(RegistrySchema, ACurrentFileLackingAPieceGetsItBackAtOpen) {
  struct Case {
    // More than a label: the end of the loop picks the expected schema by this text, so rewording
    // a name can change what its case checks.
    const char* name;
    const char* damage;
    const char* error;  // the start of the open's error; null when it succeeds
  };
  // The check compares type and exact name, so UPKEEP or a view called upkeep counts as missing.
  // SQLite ignores case and lets a view satisfy CREATE TABLE IF NOT EXISTS, so the statement then
  // does nothing. An index of that name makes it fail. The sessions cases get past the additive
  // tables, as sessions comes from a migration, and fail at the ALTER that adds plan. Foreign keys
  // are off there because five tables reference sessions and dropping it would otherwise run an
  // implicit DELETE.
  const Case cases[] = {
      {"an index", "DROP INDEX usage_samples_at", nullptr},
      {"a table and its index", "DROP TABLE transcript_seen", nullptr},
      {"a journal table", "DROP TABLE receipts", nullptr},
      {"a table whose name differs in case only",
       "DROP TABLE upkeep; CREATE TABLE UPKEEP (slot TEXT NOT NULL, model TEXT NOT NULL)",
       nullptr},
      // Objects of those names but not of that kind: the statements run and
      // answer as they always did.
      {"a view in place of a table",
       "DROP TABLE upkeep; CREATE VIEW upkeep AS SELECT 1 AS slot", nullptr},
      {"an index in place of a table",
       "DROP TABLE upkeep; CREATE INDEX upkeep ON meta(value)",
       "registry: creating an additive table in "},
      {"a view with every column in place of an altered table",
       "PRAGMA foreign_keys=OFF; DROP TABLE sessions; CREATE VIEW sessions AS SELECT 1 AS id, "
       "'' AS limit_hit_at, '' AS plan",
       "registry: adding a column in "},
      {"a virtual table with every column in place of an altered table",
       "PRAGMA foreign_keys=OFF; DROP TABLE sessions; "
       "CREATE VIRTUAL TABLE sessions USING fts5(id, limit_hit_at, plan)",
       "registry: adding a column in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeClock clock;
    auto db = OpenFile(dir.Sub("registry.db"));
    ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));
    const std::string whole = SchemaDump(*db);
    ASSERT_TRUE(db->Exec(c.damage));
    const std::string damaged = SchemaDump(*db);
    auto st = PrepareSchema(*db, dir.Sub("registry.db"), clock);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      // The schema is not compared after an error: a current file is repaired without an enclosing
      // transaction, so statements before the failing one stay in effect.
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    const std::string name = c.name;
    if (name.starts_with("a view") || name.find("in case") != std::string::npos)
      EXPECT_EQ(SchemaDump(*db), damaged);  // nothing the statements would add
    else
      EXPECT_EQ(SchemaDump(*db), whole);
  }
}

// The cases match the column additions, the family's included. limit_hit_at is not among them
// because it belongs to migration 2, which a file at version 2 does not run again.
TEST(RegistrySchema, ACurrentFileMissingAColumnGetsItBackAtOpen) {
  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"notes_rows", "tag"},
                                                        {"owner_answers", "offered"},
                                                        {"sessions", "plan"}}) {
    SCOPED_TRACE(table + "." + column);
    testing::TempDir dir;
    testing::FakeClock clock;
    auto db = OpenFile(dir.Sub("registry.db"));
    ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=OFF; ALTER TABLE " + table + " DROP COLUMN " +
                         column));
    // Shows that the drop took effect; otherwise the final check would pass without any repair.
    ASSERT_FALSE(HasColumn(*db, table, column));
    ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
    EXPECT_TRUE(HasColumn(*db, table, column));
  }
}

TEST(RegistrySchema, AWholeFileRunsNoneOfTheStatementsThatWouldChangeNothing) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
  // Those that fail at once (ADD COLUMN of a column there) never start, so
  // the additive tables are what can be seen running.
  std::vector<std::string> ran;
  const std::vector<std::string> additive = AdditiveTables(kNotes);
  // The lambda keeps references to ran and additive, so the trace is cleared before they go out of
  // scope. Comparing the whole text leaves out the check's own queries and the DROP statements.
  db->SetTrace([&ran, &additive](std::string_view sql) {
    for (const std::string& a : additive)
      if (sql == a) ran.emplace_back(sql);
  });
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
  // gtest evaluates the streamed message only on failure, so front() is not reached while ran is
  // empty.
  EXPECT_TRUE(ran.empty()) << ran.front();
  // One piece gone, the registry's or the family's: they all run again, as
  // they did at every open.
  for (const char* drop : {"DROP INDEX owner_statements_at", "DROP INDEX notes_rows_body"}) {
    SCOPED_TRACE(drop);
    ASSERT_TRUE(db->Exec(drop));
    ran.clear();
    ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock, kNotes));
    // One missing index brings back all 15 statements, not just its own. The first round's open
    // restores its index, so the second round again starts with a single piece gone.
    EXPECT_EQ(ran.size(), additive.size());
  }
  db->SetTrace(nullptr);
  EXPECT_TRUE(HasObject(*db, "owner_statements_at"));
  EXPECT_TRUE(HasObject(*db, "notes_rows_body"));
}

TEST(RegistrySchema, NewerFileIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(store::EnsureSchemaTable(*db));
  ASSERT_TRUE(db->Exec("INSERT INTO schema_version VALUES (3, 'x')"));
  auto st = Migrate(*db, clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSchemaFromTheFuture));
  // The error answers to two sentinels, the registry's own and the store's general one, so callers
  // can test for either.
  EXPECT_TRUE(Is(st.error(), store::kErrNewerSchema));
  EXPECT_EQ(st.error().text(),
            "the registry database was written by a newer Kesh: it is at schema version 3 and "
            "this Kesh understands version 2 — upgrade Kesh before opening it");
  // No table of migration 1 means the refusal came before any migration ran.
  EXPECT_FALSE(HasObject(*db, "meta"));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(RegistrySchema, FailedSecondMigrationLeavesVersionOne) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(store::EnsureSchemaTable(*db));
  ASSERT_TRUE(store::ApplyMigration(*db, Migrations()[0], clock.Now(), "registry"));
  // A view in place of the table: migration 2's ALTER cannot run.
  ASSERT_TRUE(db->Exec("PRAGMA foreign_keys=OFF; DROP TABLE sessions; "
                       "CREATE VIEW sessions AS SELECT '' AS id"));
  auto st = PrepareSchema(*db, dir.Sub("registry.db"), clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "registry: migration 002 (a session's own usage-limit error): "))
      << st.error().text();
  // The failed ALTER leaves no version row behind, so a later open would try migration 2 again.
  EXPECT_EQ(Count(*db, "SELECT MAX(version) FROM schema_version"), 1);
  EXPECT_FALSE(HasColumn(*db, "sessions", "limit_hit_at"));
}

TEST(RegistrySchema, ChildRowsFollowTheirParent) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(PrepareSchema(*db, dir.Sub("registry.db"), clock));
  // Several inserts name no columns and so depend on the tables' exact column count and order.
  ASSERT_TRUE(db->Exec(
      "INSERT INTO agents (id, name_slug, name) VALUES ('agt_a', 'a', 'a');"
      "INSERT INTO agent_also_declared_in VALUES ('agt_a', '/r');"
      "INSERT INTO sessions (id, agent_id) VALUES ('ses_1', 'agt_missing');"
      "INSERT INTO session_threads (session_id, id) VALUES ('ses_1', 't');"
      "INSERT INTO session_inflight (session_id, key) VALUES ('ses_1', 'k');"
      "INSERT INTO session_closed_calls VALUES ('ses_1', 'k', '');"
      "INSERT INTO session_pending_briefs VALUES ('ses_1', 0, 'b');"
      "INSERT INTO session_background_tasks VALUES ('ses_1', 0, 't');"));
  // sessions.agent_id has no REFERENCES clause, so a session may name an agent that is not in the
  // table.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions"), 1);  // no agent row needed
  // The child rows go through ON DELETE CASCADE, which SQLite honours only on a connection with
  // foreign keys switched on. The test does not switch them on itself, so it relies on the open
  // having done so.
  ASSERT_TRUE(db->Exec("DELETE FROM sessions WHERE id = 'ses_1'; DELETE FROM agents"));
  for (const char* t : {"session_threads", "session_inflight", "session_closed_calls",
                        "session_pending_briefs", "session_background_tasks",
                        "agent_also_declared_in"}) {
    EXPECT_EQ(Count(*db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
}

TEST(RegistrySchema, ReadersAcceptOnlyTheCurrentVersion) {
  testing::TempDir dir;
  auto db = OpenFile(dir.Sub("registry.db"));
  ASSERT_TRUE(store::EnsureSchemaTable(*db));
  ASSERT_TRUE(db->Exec("INSERT INTO schema_version VALUES (1, 'x')"));
  // The path serves the error text here; the database read is the open one in the temporary
  // directory. The version rows alone decide, as the file has no registry tables.
  auto old = RefuseUnmigrated(*db, "/p/registry.db");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(),
            "registry: /p/registry.db is at schema version 1 and this Kesh writes version 2 — a "
            "read-only handle will not migrate it; run any `kesh` command that writes first");
  ASSERT_TRUE(db->Exec("INSERT INTO schema_version VALUES (2, 'x')"));
  EXPECT_TRUE(RefuseUnmigrated(*db, "/p/registry.db"));
  // Rows 1, 2 and 3 now stand together and the highest one counts, just as row 2 outweighed row 1
  // above.
  ASSERT_TRUE(db->Exec("INSERT INTO schema_version VALUES (3, 'x')"));
  auto newer = RefuseUnmigrated(*db, "/p/registry.db");
  ASSERT_FALSE(newer);
  EXPECT_TRUE(Is(newer.error(), kErrSchemaFromTheFuture));
  EXPECT_EQ(newer.error().text(),
            "the registry database was written by a newer Kesh: /p/registry.db is at schema "
            "version 3 and this Kesh understands version 2");
}

}  // namespace
}  // namespace kesh::registry
