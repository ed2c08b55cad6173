/*
 * Opens work stores made at older schema versions, or not yet made at all, and checks what
 * migration leaves: rows, schema, side copies, recorded versions and connection settings. Many
 * tests build a file at a chosen version, plant rows over a raw connection, open it with
 * SQLite::Open, which migrates it, and inspect the result over a second raw connection. Others
 * call migrate, rebuildTasks or refsBrokenByRebuild directly to reach one path. The expected
 * counts and row numbers depend on the planted rows, so changing those rows means working the
 * numbers out again. The closing tests cover the text form of stored times.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/pool.h"
#include "testing/temp_dir.h"
#include "work/internal.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/schema_golden.h"

namespace kesh::work {
namespace {

using kesh::testing::TempDir;
using testdata::Column;

// Rows of every kind a file at 13 holds, one discovered_from already
// dangling, and the highest question deleted so the questions' sequence is
// above their highest id.
void PlantV13Rows(const std::string& path) {
  // A raw connection leaves the file at 13, where SQLite::Open would migrate it. T-3 names T-404,
  // which no row has, so the insert also needs a connection that does not enforce foreign keys.
  auto db = testdata::RawConn(path);
  ASSERT_TRUE(db);
  // The two deletes leave gaps on purpose. Questions end with highest id 2 but sequence 3; events
  // lose id 4 and the next insert gets 5, leaving ids 1, 2, 3 and 5. A rebuild that renumbered
  // rows or reset a sequence would show up in Kept.
  ASSERT_TRUE(db->Exec(R"(
    INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session,
                       discovered_from, created_at, updated_at, reserved_for, summary, summary_tier,
                       summary_tries, repository, repository_key)
    VALUES ('T-1', 'first', 'd1', 'claude', 'me', 'completed', 's1', NULL, 'a', 'b', '', 'sum', 'declared',
            2, 'r', 'remote:r'),
           ('T-2', 'second', '', 'codex', 'me', 'blocked', 's2', 'T-1', 'a', 'b', 's9', NULL, NULL, 0,
            NULL, NULL),
           ('T-3', 'third', '', 'codex', 'me', 'ready', 's2', 'T-404', 'a', 'b', '', NULL, NULL, 0, NULL,
            NULL);
    INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, checkpoint_path, note,
                          checkpoint_branch, checkpoint_sha)
    VALUES ('T-1', 1, 's1', 'claude', 'a', 'b', 'handed_off', '/tmp/c', 'n', 'br', 'abc'),
           ('T-1', 2, 's3', 'claude', 'c', 'd', 'completed', '', '', '', ''),
           ('T-2', 1, 's2', 'codex', 'e', NULL, NULL, '', '', '', '');
    INSERT INTO human_requests (id, task_id, question, asked_by_session, asked_at, answer, answered_at,
                                answered_via, kind, options, rule_key, rule_id, event_sha)
    VALUES (1, 'T-1', 'q1', 's1', 'a', 'yes', 'b', 'rule', 'one_of', '[]', 'k', 'R-1', 'sha'),
           (2, 'T-2', 'q2', 's2', 'a', NULL, NULL, NULL, 'words', '', '', NULL, NULL),
           (3, 'T-2', 'q3', 's2', 'a', NULL, NULL, NULL, 'words', '', '', NULL, NULL);
    DELETE FROM human_requests WHERE id = 3;
    INSERT INTO events (at, kind, task_id, actor, data)
    VALUES ('a', 'created', 'T-1', 's1', '{}'), ('b', 'completed', 'T-1', 's3', '{"x":1}'),
           ('c', 'created', 'T-2', 's2', '{}'), ('d', 'created', 'T-3', 's2', '{}');
    DELETE FROM events WHERE id = 4;
    INSERT INTO events (at, kind, task_id, actor) VALUES ('e', 'noted', 'T-3', 's2');
    INSERT INTO task_blocks (task_id, blocked_by) VALUES ('T-2', 'T-1');
  )"));
}

// Flattens a result into one string, so whole tables compare with a single equality. Row order
// counts, which is why the queries over tables sort their rows.
std::string Rows(store::Db& db, const std::string& sql) { return testdata::Joined(Column(db, sql)); }

// What a rebuild must carry over unchanged.
struct Kept {
  // Of fills these by position, and all six are strings, so swapping two of them would still
  // compile.
  std::string tasks, attempts, questions, events, blocks, sequences;
  static Kept Of(store::Db& db) {
    // Columns are named instead of using *, since a column added by a later version would make
    // before and after differ. The rowid of tasks is included because a copy into a new table
    // could renumber it without changing any declared column.
    return {
        Rows(db,
             "SELECT rowid, id, title, description, acceptance, assignment, sponsor, state, created_by_session, "
             "created_by_agent, discovered_from, created_at, updated_at, reserved_for, summary, summary_tier, "
             "summary_tried_at, summary_tries, repository, filer_repository, filer_runtime, filer_definition, "
             "filer_machine, repository_key FROM tasks ORDER BY id"),
        Rows(db,
             "SELECT task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome, "
             "checkpoint_path, note, checkpoint_branch, checkpoint_sha FROM attempts ORDER BY task_id, n"),
        Rows(db,
             "SELECT id, task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, "
             "relayed_by_session, kind, options, recommended, answer_options, answered_by, addressee, "
             "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state, event_at, event_sha, "
             "rule_key, ask_agent, rule_id FROM human_requests ORDER BY id"),
        Rows(db, "SELECT id, at, kind, task_id, actor, data FROM events ORDER BY id"),
        Rows(db, "SELECT task_id, blocked_by FROM task_blocks ORDER BY 1, 2"),
        Rows(db, "SELECT name, seq FROM sqlite_sequence WHERE name IN ('events', 'human_requests') ORDER BY name"),
    };
  }
};

TEST(WorkMigrate, FileAtThirteenIsRebuiltKeepingEveryRow) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 13);
  PlantV13Rows(path);
  Kept before;
  {
    // The inner scope closes this connection before the store opens the same file.
    auto db = testdata::RawConn(path);
    before = Kept::Of(*db);
  }
  // Confirms that the planted gap exists: the sequence stands at 3 while the highest question is
  // 2. Without it, the later comparison of sequences could pass and prove little.
  ASSERT_NE(before.sequences.find("human_requests|3"), std::string::npos) << before.sequences;

  auto s = SQLite::Open(path);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->core().Close());

  // This open passes both 14 and 16, yet only the first of the two leaves a copy, since that one
  // already holds the file as it was before any change.
  EXPECT_TRUE(std::filesystem::exists(path + ".pre-14"));
  EXPECT_FALSE(std::filesystem::exists(path + ".pre-16"));
  EXPECT_TRUE(std::filesystem::exists(path + ".before-journal.bak"));
  auto db = testdata::RawConn(path);
  Kept after = Kept::Of(*db);
  EXPECT_EQ(after.tasks, before.tasks);
  EXPECT_EQ(after.attempts, before.attempts);
  EXPECT_EQ(after.questions, before.questions);
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.sequences, before.sequences);
  // The planted row gave no kind, so the migrated file has to supply "task" for it.
  EXPECT_EQ(Column(*db, "SELECT blocked_by_kind FROM task_blocks"), std::vector<std::string>{"task"});
  EXPECT_EQ(Column(*db, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"20"});
  // Each step records its own version, so a jump from 13 straight to 20 would fail here even
  // though the maximum is right.
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_version WHERE version > 13 ORDER BY version"),
            (std::vector<std::string>{"14", "15", "16", "17", "18", "19", "20"}));
  // The same tables, columns and indexes as a new file.
  EXPECT_EQ(testdata::ColumnSets(testdata::SchemaDump(*db)), testdata::ColumnSets(testdata::kSchemaGolden));
  // Only the reference that dangled before still dangles.
  EXPECT_EQ(Column(*db, "SELECT \"table\", rowid FROM pragma_foreign_key_check"),
            (std::vector<std::string>{"tasks|3"}));
  // The copy holds the file as it was, at 13.
  auto copy = store::Db::Open(path + ".pre-14", store::StoreOptions(true));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Column(**copy, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"13"});
  EXPECT_EQ(Kept::Of(**copy).tasks, before.tasks);
}

TEST(WorkMigrate, FileAtFifteenGetsOnlyTheSecondCopy) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 15);
  {
    // A copy is taken only of tasks there are to lose.
    auto db = testdata::RawConn(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("INSERT INTO tasks (id, title, description, assignment, sponsor, state, "
                         "created_by_session, created_at, updated_at) VALUES ('T-1', 'first', '', "
                         "'claude', 'me', 'ready', 's1', 'a', 'b')"));
  }
  // The file is already past 14, so the copy for that rebuild is not due and the one before 16 is
  // the first it meets.
  auto s = SQLite::Open(path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(std::filesystem::exists(path + ".pre-14"));
  EXPECT_TRUE(std::filesystem::exists(path + ".pre-16"));
}

// With no earlier tasks to lose, neither rebuild leaves a copy, and the journal leaves no backup
// either.
TEST(WorkMigrate, NewFileTakesNoCopies) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  ASSERT_TRUE(SQLite::Open(path));
  for (const char* suffix : {".pre-14", ".pre-16", ".before-journal.bak"}) {
    SCOPED_TRACE(suffix);
    EXPECT_FALSE(std::filesystem::exists(path + suffix));
  }
}

// A new file's migrations and additive tables commit without a sync each;
// the connection goes back to the pool syncing fully and checkpointing as
// every other does.
TEST(WorkMigrate, NewFileEndsAtTheSchemaVersionWithFullSyncingBack) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  auto pool = store::Pool::Open(path, store::StoreOptions(), 2);
  ASSERT_TRUE(pool) << pool.error().text();
  // The pool is driven by hand in place of SQLite::Open, so migrate and then ensureAdditive have
  // to be called in that order.
  ASSERT_TRUE(internal::migrate(**pool, path, [] { return Now(); }));
  auto lease = (*pool)->Acquire();
  ASSERT_TRUE(lease) << lease.error().text();
  ASSERT_TRUE(internal::ensureAdditive(**lease, internal::Seams{}));
  auto version = (*lease)->QueryInt64("SELECT MAX(version) FROM schema_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, internal::kSchemaVersion);
  auto sync = (*lease)->QueryInt64("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  EXPECT_EQ(*sync, 2);  // FULL
  auto every = (*lease)->QueryInt64("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(every);
  // 1000 pages is SQLite's own default, so this also tells that automatic checkpoints were not
  // left switched off.
  EXPECT_EQ(*every, 1000);
}

// A brand-new store's creation commits without syncs: its pooled
// connections must sync fully and checkpoint again once it is open, and the
// main file alone, as a crash before the log's first sync would leave it,
// must open as a complete store.
TEST(WorkMigrate, NewStoreSyncsAgainAndItsUnsyncedCreationIsMadeAgain) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  auto s = SQLite::Open(path);
  ASSERT_TRUE(s) << s.error().text();
  {
    store::Pool& pool = internal::SQLiteAccess::Pool(**s);
    // Both leases are held together, which guarantees two different connections; giving the first
    // back early could mean checking the same one twice.
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(a && b);
    for (store::Db* db : {&**a, &**b}) {
      // A failed query turns into -1, which matches neither expected value.
      EXPECT_EQ(db->QueryInt64("PRAGMA synchronous").value_or(-1), 2);  // FULL
      EXPECT_EQ(db->QueryInt64("PRAGMA wal_autocheckpoint").value_or(-1), 1000);
    }
  }
  const std::string copy = dir.Sub("copy.db");
  // Only the main file is copied, while the first store is still open. Whatever exists solely in
  // the write-ahead log stays behind, which is the state a crash would leave.
  std::filesystem::copy_file(path, copy);
  auto again = SQLite::Open(copy);
  ASSERT_TRUE(again) << again.error().text();
  auto lease = internal::SQLiteAccess::Pool(**again).Acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->QueryInt64("SELECT MAX(version) FROM schema_version").value_or(-1),
            internal::kSchemaVersion);
  // The version row alone would not show that the tables came with it, so one of them is looked up
  // as well.
  EXPECT_GT((*lease)->QueryInt64("SELECT count(*) FROM sqlite_schema WHERE name = 'tasks'").value_or(0), 0);
}

TEST(WorkMigrate, AnExistingCopyIsLeftUntouched) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 13);
  // The planted text is no database, so finding it unchanged afterwards shows that the migration
  // neither replaced the file nor wrote to it. The open itself must still succeed.
  kesh::testing::WriteFile(path + ".pre-14", "an earlier copy");
  ASSERT_TRUE(SQLite::Open(path));
  EXPECT_EQ(kesh::testing::ReadFile(path + ".pre-14"), "an earlier copy");
  std::vector<std::string> left;
  // Searches the whole directory, because a copy that was not needed must not leave a temporary
  // file beside the store either.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".tmp") left.push_back(e.path());
  EXPECT_TRUE(left.empty());
}

TEST(WorkMigrate, TasksColumnTheNewFormLacksIsRefused) {
  // One column and two, since the message changes from "that column" to "those columns" and
  // carries one ALTER statement for each. The names come in the order they were added, not
  // alphabetically: mood before colour.
  struct Case {
    std::vector<std::string> extra;
    std::string named, way_out;
  } cases[] = {
      {{"mood"}, "mood", "drop that column from the file (`ALTER TABLE tasks DROP COLUMN mood`)"},
      {{"mood", "colour"},
       "mood, colour",
       "drop those columns from the file (`ALTER TABLE tasks DROP COLUMN mood; ALTER TABLE tasks DROP COLUMN "
       "colour`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TempDir dir;
    const std::string path = dir.Sub("work.db");
    testdata::BuildAtVersion(path, 13);
    PlantV13Rows(path);
    {
      auto db = testdata::RawConn(path);
      for (const std::string& col : c.extra) {
        ASSERT_TRUE(db->Exec("ALTER TABLE tasks ADD COLUMN " + col + " TEXT"));
        // Puts a value in every row, so dropping the column would really lose data.
        ASSERT_TRUE(db->Exec("UPDATE tasks SET " + col + " = 'kept'"));
      }
    }
    auto s = SQLite::Open(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "work: migration 014 (the tasks rebuild): the new tasks table does not declare " + c.named +
                  ", which the file's tasks table has — the rebuild would drop its values, so nothing was "
                  "changed. To open it with this build, " +
                  c.way_out + "; " + path + ".pre-14 is the copy taken before this rebuild, with its values");
    auto db = testdata::RawConn(path);
    EXPECT_EQ(Column(*db, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"13"});
    // Together with the version still at 13, this shows that the half-made replacement table was
    // not left in the file.
    EXPECT_EQ(Column(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'tasks_v%'"),
              std::vector<std::string>{"0"});
  }
}

// Counts are keyed by table and row. A reference that dangled before is accepted, and so is one
// that no longer dangles, as the empty second argument shows.
TEST(WorkMigrate, BrokenReferencesCountOnlyWhenNew) {
  const internal::RefCounts before = {{{"tasks", 3}, 1}};
  EXPECT_TRUE(internal::refsBrokenByRebuild("migration 014", before, before));
  EXPECT_TRUE(internal::refsBrokenByRebuild("migration 014", before, {}));
  // Four entries, of which tasks row 3 was already broken, so three are new. They are listed out
  // of order on purpose: the message names the first by table and then row, which is attempts row
  // 2, ahead of events rows 4 and 9.
  const internal::RefCounts after = {{{"tasks", 3}, 1}, {{"events", 9}, 1}, {{"attempts", 2}, 1}, {{"events", 4}, 1}};
  auto st = internal::refsBrokenByRebuild("migration 014", before, after);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "work: migration 014: the rebuild broke a reference — attempts row 2 no longer points at a task "
            "(3 rows in all); nothing was changed");
  // The same row as before, but with two broken references where there was one. Comparing only the
  // keys would miss it.
  const internal::RefCounts twice = {{{"tasks", 3}, 2}};
  EXPECT_FALSE(internal::refsBrokenByRebuild("migration 014", before, twice));
}

// A rebuild that would leave a row pointing nowhere is rolled back whole.
TEST(WorkMigrate, RebuildThatBreaksAReferenceChangesNothing) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 13);
  PlantV13Rows(path);
  auto pool = store::Pool::Open(path, store::StoreOptions(), 4);
  ASSERT_TRUE(pool);
  // A new form that loses T-1 on the way in.
  const std::string lossy = internal::TasksV14() +
                            "; CREATE TRIGGER lose_t1 AFTER INSERT ON tasks_v14 WHEN NEW.id = 'T-1' "
                            "BEGIN DELETE FROM tasks_v14 WHERE id = NEW.id; END";
  auto st = internal::rebuildTasks(**pool, path, 14, lossy, "tasks_v14", false, testdata::FixedTime());
  ASSERT_FALSE(st);
  // The seven are the rows that point at T-1: two attempts, one question, two events, the block of
  // T-2, and T-2's discovered_from. T-3's link to T-404 dangled before and is not counted.
  EXPECT_EQ(st.error().text(),
            "work: migration 014: the rebuild broke a reference — attempts row 1 no longer points at a task "
            "(7 rows in all); nothing was changed");
  auto db = testdata::RawConn(path);
  EXPECT_EQ(Column(*db, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"13"});
  EXPECT_EQ(Column(*db, "SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"T-1", "T-2", "T-3"}));
  // The trigger came in with the new table's statements, so it has to vanish in the same rollback.
  EXPECT_EQ(Column(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('tasks_v14', 'lose_t1')"),
            std::vector<std::string>{"0"});
  // The connection went back with reference checks on.
  std::vector<store::Pool::Lease> all;
  // Enforcement is set per connection, so all four have to be looked at, including the one the
  // rebuild used.
  for (int i = 0; i < 4; ++i) {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(Column(**lease, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    // Keeping the lease stops its connection from going back to the pool and being handed out
    // again on the next turn.
    all.push_back(std::move(*lease));
  }
}

TEST(WorkMigrate, StepErrorsNameTheStep) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  // At 6 the next step to run is 7, and the column planted below makes its own ALTER fail as a
  // duplicate.
  testdata::BuildAtVersion(path, 6);
  {
    auto db = testdata::RawConn(path);
    ASSERT_TRUE(db->Exec("ALTER TABLE tasks ADD COLUMN summary TEXT"));  // what step 7 adds
  }
  auto s = SQLite::Open(path);
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix, so the database's own words after the colon are left
  // open.
  EXPECT_EQ(s.error().text().rfind("work: migration 007 (the summary an owner reads): ", 0), 0u) << s.error().text();
  auto db = testdata::RawConn(path);
  // The failed step must not record itself, so a later open would start again from 7.
  EXPECT_EQ(Column(*db, "SELECT MAX(version) FROM schema_version"), std::vector<std::string>{"6"});
}

// Two processes opening one old file at once: each step runs once and both
// opens succeed.
// Opens the file in two processes started together; both must succeed.
void OpenInTwoProcesses(const std::string& path) {
  // The pipe is a starting signal: both children block reading it and nothing is ever written.
  // SQLite does not allow an open connection to be carried across fork, so call this with none
  // open on the file.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child first closes its own copy of the write end. One left open in any process would
    // keep the reads from ever seeing end of file, and the test would hang.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      // The result travels only in the exit status. The child leaves by _exit, so it neither
      // returns into the test runner nor runs the parent's exit handlers a second time.
      auto s = SQLite::Open(path);
      ::_exit(s ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file wakes both
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checking WIFEXITED as well makes a child killed by a signal count as a failure, not just one
    // that reported a failed open.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Every version from 1 to the newest, once each. Compared with the sorted version rows, it catches
// a step that was skipped as well as one recorded twice.
std::vector<std::string> AllVersions() {
  std::vector<std::string> versions;
  for (int v = 1; v <= internal::kSchemaVersion; ++v) versions.push_back(std::to_string(v));
  return versions;
}

TEST(WorkMigrate, TwoProcessesOpeningAnOldFileBothSucceed) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 13);
  PlantV13Rows(path);
  OpenInTwoProcesses(path);
  auto db = testdata::RawConn(path);
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_version ORDER BY version"), AllVersions());
  // Both processes found the file at 13, so a rebuild applied twice or only in part could show up
  // here as a wrong number of tasks.
  EXPECT_EQ(Column(*db, "SELECT count(*) FROM tasks"), std::vector<std::string>{"3"});
  EXPECT_EQ(testdata::ColumnSets(testdata::SchemaDump(*db)), testdata::ColumnSets(testdata::kSchemaGolden));
}

// Everything that makes a file's schema: every object's text, the versions
// recorded, the user version and the sequences (the journal's own tables
// aside: the store's opener makes them, not the steps).
std::string WholeSchema(const std::string& path) {
  // Gives "" when the file cannot be opened, so a caller comparing two dumps should first make
  // sure that one of them has content.
  auto db = testdata::RawConn(path);
  if (!db) return "";
  // SQLite keeps no text for the indexes it creates by itself, so coalesce turns that null into an
  // empty string and the index is still listed by name.
  return Rows(*db,
              "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master WHERE tbl_name NOT IN "
              "('journal', 'receipts') ORDER BY type, name") +
         "\n" + Rows(*db, "PRAGMA user_version") + "\n" +
         Rows(*db, "SELECT version FROM schema_version ORDER BY version") + "\n" +
         Rows(*db, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
}

// A new file is made at once at the newest schema; it must be the very file
// the steps make, whether from nothing or from the first version.
TEST(WorkMigrate, NewFileMatchesOneMadeStepByStep) {
  TempDir dir;
  const std::string fresh = dir.Sub("fresh.db");
  ASSERT_TRUE(SQLite::Open(fresh));
  const std::string from_one = dir.Sub("from-one.db");
  // The longest way round: a file that starts at version 1 and passes through every later step.
  testdata::BuildAtVersion(from_one, 1);
  ASSERT_TRUE(SQLite::Open(from_one));
  const std::string stepped = dir.Sub("stepped.db");
  {
    auto pool = store::Pool::Open(stepped, store::StoreOptions(), 2);
    ASSERT_TRUE(pool) << pool.error().text();
    ASSERT_TRUE(internal::migrate(**pool, stepped, [] { return Now(); }, true));
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    // SQLite::Open is not used for this file, so the additive tables have to be made here; without
    // them the dump would lack objects that the other two files have. The scope then closes the
    // pool before the file is read.
    ASSERT_TRUE(internal::ensureAdditive(**lease, internal::Seams{}));
  }
  const std::string want = WholeSchema(fresh);
  // Guards the two comparisons below, which would also hold between empty dumps.
  EXPECT_NE(want.find("table|tasks|tasks|CREATE TABLE"), std::string::npos) << want;
  EXPECT_EQ(WholeSchema(from_one), want);
  EXPECT_EQ(WholeSchema(stepped), want);
  auto db = testdata::RawConn(fresh);
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_version ORDER BY version"), AllVersions());
}

TEST(WorkMigrate, TwoProcessesCreatingANewFileBothSucceed) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  OpenInTwoProcesses(path);
  // The yardstick is a store created by one process alone, kept in its own directory under the
  // same file name.
  const std::string want_dir = dir.Sub("alone");
  std::filesystem::create_directories(want_dir);
  ASSERT_TRUE(SQLite::Open(want_dir + "/work.db"));
  EXPECT_EQ(WholeSchema(path), WholeSchema(want_dir + "/work.db"));
}

TEST(WorkStamp, WritesNineDigitsAndReadsAnyFractionAndOffset) {
  const Time t = FromCivil(2026, 3, 1, 9, 5, 7);
  EXPECT_EQ(stamp(t), "2026-03-01T09:05:07.000000000Z");
  // 1500 nanoseconds is 1.5 microseconds, written as .000001500: the fraction is padded on both
  // sides to nine digits. With a fixed width, stamps of four-digit years sort as text in time
  // order.
  EXPECT_EQ(stamp(t + std::chrono::nanoseconds(1500)), "2026-03-01T09:05:07.000001500Z");
  // An offset is subtracted to reach UTC: 11:05:07+02:00 is 09:05:07, and 10:05:07.5+01:00 is
  // 09:05:07 and a half second. Fractions of no, one, three and nine digits are all read.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2026-03-01T09:05:07.000000000Z", t},
      {"2026-03-01T09:05:07.250Z", t + std::chrono::milliseconds(250)},
      {"2026-03-01T09:05:07Z", t},
      {"2026-03-01T11:05:07+02:00", t},
      {"2026-03-01T10:05:07.5+01:00", t + std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = unstamp(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // The last one has a space where the T belongs and no zone, so a plain date and time is not
  // accepted as a stamp.
  for (const char* bad : {"", "yesterday", "2026-03-01 09:05:07"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(unstamp(bad));
  }
}

// Texts of the exact stored width read as the general reader reads them,
// and those it refuses fail with its own words.
TEST(WorkStamp, StoredWidthReadsAsTheGeneralReader) {
  // All are thirty characters long, so only their content can decide. The 1677 and 2262 pairs sit
  // on either side of what a signed 64-bit count of nanoseconds from 1970 can hold. The rest try
  // leap days (2100 has none), fields out of range, and a wrong letter or separator.
  for (const char* text : {"2024-02-29T23:59:59.999999999Z", "0001-01-01T00:00:00.000000000Z",
                           "1969-12-31T23:59:59.000000001Z", "2026-12-31T00:00:00.123456789Z",
                           "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224192Z",
                           "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775808Z",
                           "2026-02-29T09:00:00.000000000Z", "2100-02-29T09:00:00.000000000Z",
                           "2026-04-31T09:00:00.000000000Z", "2026-13-01T09:00:00.000000000Z",
                           "2026-00-01T09:00:00.000000000Z", "2026-01-00T09:00:00.000000000Z",
                           "2026-01-01T24:00:00.000000000Z", "2026-01-01T09:60:00.000000000Z",
                           "2026-01-01T09:00:60.000000000Z", "2026-01-01T09:00:00.00000000xZ",
                           "2026-01-01T09:00:00.000000000z", "2026-01-01t09:00:00.000000000Z",
                           "2026-01-01T09:00:00,000000000Z"}) {
    SCOPED_TRACE(text);
    auto got = unstamp(text);
    auto general = ParseRFC3339(text);
    // Only agreement is required: the loop does not say which texts are valid, it holds unstamp to
    // whatever ParseRFC3339 decides.
    ASSERT_EQ(got.has_value(), general.has_value());
    if (got) {
      EXPECT_EQ(*got, *general);
      EXPECT_EQ(unstampOrZero(text), *general);
    } else {
      EXPECT_EQ(got.error().text(), general.error().text());
      // unstampOrZero drops the error and returns the zero time, so a caller that needs the reason
      // has to use unstamp.
      EXPECT_TRUE(IsZero(unstampOrZero(text)));
    }
  }
  // An absolute check to go with the loop, which would still pass if both readers made the same
  // mistake.
  EXPECT_EQ(*unstamp("2024-02-29T23:59:59.999999999Z"),
            FromCivil(2024, 2, 29, 23, 59, 59) + std::chrono::nanoseconds(999999999));
}

}  // namespace
}  // namespace kesh::work
