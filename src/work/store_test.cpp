/*
 * Opens real database files in temporary directories and checks what each way of opening leaves in
 * the file, in the store's settings and in the process's open descriptors. The tests go through
 * the public opens, or through OpenWith with seams of their own when one step has to fail on cue.
 * What the store did is then read back over a separate plain connection, so the checks rest on the
 * file and not on the store's own answers. Expected counts, version numbers and sentences are
 * written out, so a change of format has to be repeated here.
 */
#include "work/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/additive.h"
#include "work/internal.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/schema_golden.h"

namespace kesh::work {
namespace {

using kesh::testing::TempDir;
using testdata::Column;

// EXPECT is used because the ASSERT macros return void and cannot stand in a function with a
// result. A failed open therefore comes back as null, and the caller must assert on the pointer
// before using it. In ASSERT_TRUE(MustOpen(path)) the store is a temporary: its destructor closes
// it before the next statement runs.
std::unique_ptr<SQLite> MustOpen(const std::string& path, Options o = {}) {
  auto s = SQLite::Open(path, std::move(o));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<store::Db> Peek(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions(true));
  EXPECT_TRUE(db) << db.error().text();
  return db ? std::move(*db) : nullptr;
}

// How many of this process's descriptors name the file.
int OpenHandlesOn(const std::string& path) {
  int n = 0;
  // canonical resolves symbolic links in the path, so it can equal the resolved targets that /proc
  // gives. It throws when the file does not exist, so call this only for a file that is there.
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish while the directory is being walked; with the error code such an
    // entry is skipped instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // The whole path must match, so SQLite's companion files, with -wal or -shm added to the name,
    // are not counted.
    if (!ec && target == want) ++n;
  }
  return n;
}

TEST(WorkOpen, NewFileHasTheWholeFormatAtVersionTwenty) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  // The store closes before the file is read through another connection. The destructor calls
  // Close once more at the end of the test, so a second Close has to be harmless.
  ASSERT_TRUE(s->core().Close());

  auto db = Peek(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(testdata::SchemaDump(*db), testdata::kSchemaGolden);
  EXPECT_EQ(Column(*db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"32"});
  // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY have a null sql column, so only
  // those created by a statement are counted.
  EXPECT_EQ(Column(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{"41"});
  std::vector<std::string> versions;
  // Every version from 1 to 20 must have its own row; a file holding just the highest number would
  // fail.
  for (int v = 1; v <= 20; ++v) versions.push_back(std::to_string(v));
  EXPECT_EQ(Column(*db, "SELECT version FROM schema_version ORDER BY version"), versions);
  // WAL mode is recorded in the database file, which is why a fresh connection sees it.
  EXPECT_EQ(Column(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(WorkOpen, SecondOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  ASSERT_TRUE(MustOpen(path));
  auto db = Peek(path);
  ASSERT_TRUE(db);
  const std::string schema = testdata::SchemaDump(*db);
  const std::string rows = testdata::RowsDump(*db);
  // The second open runs the migration, additive and sweep steps again over a finished file, and
  // they must find nothing to do.
  ASSERT_TRUE(MustOpen(path));
  EXPECT_EQ(testdata::SchemaDump(*db), schema);
  EXPECT_EQ(testdata::RowsDump(*db), rows);
}

// The checks and unique indexes of the format refuse what they must.
TEST(WorkOpen, FormatChecksRefuseBadRows) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  ASSERT_TRUE(MustOpen(path));
  auto db = store::Db::Open(path, store::StoreOptions());
  ASSERT_TRUE(db);
  const char* kTask =
      "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
      "VALUES ('T-1', 't', 'claude', 'me', 'ready', 's1', 'x', 'x')";
  ASSERT_TRUE((*db)->Exec(kTask));
  // This attempt has no end, so it counts as open. The first case below adds attempt 2 for the
  // same task: its number differs, so it is the second open attempt that gets refused.
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 1, 's1', 'claude', 'x')"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO mirror_identity (id) VALUES (1)"));
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO issue_outbox (task_id, repository_key, op, idempotency_key, next_at, made_at) "
      "VALUES ('T-1', 'r', 'comment', 'k1', 'x', 'x')"));
  // Each statement is meant to break one rule against the rows above. The repeated outbox key, for
  // instance, comes with another op, 'close' instead of 'comment', so k1 alone clashes. A refused
  // statement leaves no row, so all the cases meet the same data.
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a second open attempt",
       "INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 2, 's2', 'claude', 'x')"},
      {"a question with both subjects",
       "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, step_plan, step_key) "
       "VALUES ('T-1', 'q', 's1', 'x', 'P-1', 'a')"},
      {"a question with neither subject",
       "INSERT INTO human_requests (question, asked_by_session, asked_at) VALUES ('q', 's1', 'x')"},
      {"a task state outside its set",
       "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
       "VALUES ('T-2', 't', 'claude', 'me', 'paused', 's1', 'x', 'x')"},
      {"an outcome outside its set",
       "UPDATE attempts SET outcome = 'abandoned', ended_at = 'x' WHERE task_id = 'T-1'"},
      {"an answer door outside its set",
       "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answered_via) "
       "VALUES ('T-1', 'q', 's1', 'x', 'email')"},
      {"a reference kind outside its set",
       "INSERT INTO task_refs (task_id, kind, id, source, seen_at) VALUES ('T-1', 'commit', '1', 's', 'x')"},
      {"a blocker kind outside its set",
       "INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-1', 'T-1', 'plan')"},
      {"a plan state outside its set",
       "INSERT INTO plans (id, title, state, repository, created_at, updated_at) "
       "VALUES ('P-1', 't', 'running', 'r', 'x', 'x')"},
      {"a step kind outside its set",
       "INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at) "
       "VALUES ('P-1', 'a', 'chore', 't', 1, 'x', 'x')"},
      {"an exploration state outside its set",
       "INSERT INTO explorations (id, title, state, repository, created_at, updated_at) "
       "VALUES ('E-1', 't', 'closed', 'r', 'x', 'x')"},
      {"a second mirror identity", "INSERT INTO mirror_identity (id) VALUES (2)"},
      {"a repeated outbox key",
       "INSERT INTO issue_outbox (task_id, repository_key, op, idempotency_key, next_at, made_at) "
       "VALUES ('T-1', 'r', 'close', 'k1', 'x', 'x')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = (*db)->Exec(c.sql);
    ASSERT_FALSE(st);
    // A misspelt column or table would fail too; asking for a constraint error keeps such a slip
    // from passing as a refusal.
    EXPECT_TRUE(store::IsConstraint(st.error())) << st.error().text();
  }
  // Two addenda without a key are fine; a repeated key is not.
  const char* kAddendum =
      "INSERT INTO task_addenda (task_id, kind, title, idempotency_key, at) VALUES ('T-1', 'words', 't', {}, 'x')";
  // A unique index treats NULLs as distinct, so both keyless rows go in. The first 'a' is stored
  // here and the next line repeats it.
  for (const char* key : {"NULL", "NULL", "'a'"}) ASSERT_TRUE((*db)->Exec(fmt::format(fmt::runtime(kAddendum), key)));
  EXPECT_FALSE((*db)->Exec(fmt::format(fmt::runtime(kAddendum), "'a'")));
}

TEST(WorkOpen, NewerFileIsRefusedByBothOpensAndLeftAlone) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  {
    auto db = store::Db::Open(path, store::StoreOptions());
    ASSERT_TRUE(db);
    // Version 21 is one above the newest understood version. When the format moves on, this number
    // and the sentence expected below move with it.
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE schema_version(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
        "INSERT INTO schema_version VALUES (21, 'x');"
        "CREATE TABLE tasks(id TEXT PRIMARY KEY, shape TEXT)"));
  }
  auto before = Peek(path);
  const std::string schema = testdata::SchemaDump(*before);
  const std::string rows = testdata::RowsDump(*before);
  // This connection must be gone before the loop, or OpenHandlesOn would count it and never reach
  // 0.
  before.reset();

  const std::string want =
      "this work database is at schema version 21 and this Kesh understands version 20 — it was written by "
      "a newer Kesh, so upgrade before opening it.";
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto s = read_only ? SQLite::OpenReadOnly(path) : SQLite::Open(path);
    ASSERT_FALSE(s);
    const Refusal* r = AsRefusal(s.error());
    ASSERT_NE(r, nullptr) << s.error().text();
    EXPECT_EQ(r->sentence, want);
    // The text equals the bare sentence, so no layer may wrap the refusal in a "work:" prefix on
    // its way out.
    EXPECT_EQ(s.error().text(), want);
    EXPECT_EQ(OpenHandlesOn(path), 0);
  }
  auto after = Peek(path);
  EXPECT_EQ(testdata::SchemaDump(*after), schema);
  EXPECT_EQ(testdata::RowsDump(*after), rows);
}

TEST(WorkOpenReadOnly, MissingFileIsRefusedAndNothingIsMade) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_FALSE(s);
  ASSERT_NE(AsRefusal(s.error()), nullptr);
  EXPECT_EQ(s.error().text(), "there is no work database at " + path);
  // OpenReadOnly calls stat before it builds a pool, so the refusal comes before SQLite touches
  // the path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WorkOpenReadOnly, FileWithoutVersionsOpensAtZeroAndReadsOnly) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  {
    auto db = store::Db::Open(path, store::StoreOptions());
    ASSERT_TRUE(db);
    // With no schema_version table the version query fails as a missing table, which the read-only
    // check accepts.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE other(x)"));
  }
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE((*s)->core().ReadOnly());
  auto c = (*s)->core().conn();
  ASSERT_TRUE(c);
  EXPECT_EQ(Column(**c, "PRAGMA busy_timeout"), std::vector<std::string>{"1000"});
  EXPECT_FALSE((*c)->Exec("INSERT INTO other VALUES (1)"));
  // Assigning an empty lease gives up the connection c held.
  c = store::Pool::Lease();
  // Nothing was created: not even schema_version.
  auto db = Peek(path);
  EXPECT_EQ(Column(*db, "SELECT name FROM sqlite_master"), std::vector<std::string>{"other"});
  // A missing table reads as the refusal to open for writing first.
  auto lease = (*s)->core().conn();
  auto q = (*lease)->QueryInt64("SELECT count(*) FROM tasks");
  ASSERT_FALSE(q);
  Error e = NotYetOpened(q.error());
  ASSERT_NE(AsRefusal(e), nullptr);
  EXPECT_NE(e.text().find("has not yet been opened for writing by this Kesh"), std::string::npos);
}

TEST(WorkOpen, ZeroOptionsGetTheirDefaults) {
  TempDir dir;
  struct Case {
    const char* what;
    Options in;
    Duration lease;
    int slots;
    PileUpRule pile;
  };
  Options negative;
  negative.Lease = -kMinute;
  negative.WorkerSlots = -2;
  Options one_member;
  // Defaults replace only a wholly unset pile-up rule. With MinReady at 5 the other two members
  // stay zero and do not become 24 hours.
  one_member.PileUp.MinReady = 5;
  Options set;
  set.Lease = 3 * kMinute;
  set.WorkerSlots = 7;
  const Case cases[] = {
      {"zero", Options{}, 10 * kMinute, 3, PileUpRule{3, 24 * kHour, 24 * kHour}},
      {"negative", negative, 10 * kMinute, 3, DefaultPileUp},
      {"one pile-up member", one_member, 10 * kMinute, 3, PileUpRule{5, {}, {}}},
      {"set", set, 3 * kMinute, 7, DefaultPileUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round reopens the same file, and the previous store closes at the end of its round.
    // The settings come from the options passed in, so nothing carries over from one case to the
    // next.
    auto s = MustOpen(dir.Sub("work.db"), c.in);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->core().lease(), c.lease);
    EXPECT_EQ(s->core().workerSlots(), c.slots);
    EXPECT_EQ(s->core().pileUp(), c.pile);
    EXPECT_FALSE(s->core().judge());
    EXPECT_EQ(s->core().sponsor(), machineAccount());
    EXPECT_LT(std::chrono::abs(s->core().now() - Now()), kMinute);
  }
}

TEST(WorkOpen, MachineAccountNamesTheUser) {
  auto [who, how] = machineAccount();
  EXPECT_FALSE(who.empty());
  if (who != "unknown") {
    EXPECT_EQ(how, "the machine's account — no git identity was resolved");
  }
}

TEST(WorkOpen, FailedPlanSweepWarnsOnceAndStillOpens) {
  TempDir dir;
  std::vector<std::string> lines;
  Options o;
  // The lambda holds a reference to lines, which is declared before the store and so outlives it.
  o.Logf = [&](std::string_view l) { lines.emplace_back(l); };
  internal::Seams seams;
  seams.planSweep = [](SQLite&, const Context&, Time) -> Result<std::vector<std::string>> {
    return Fail(Code::kUnavailable, "the plans are busy");
  };
  auto s = internal::OpenWith(dir.Sub("work.db"), o, seams);
  ASSERT_TRUE(s) << s.error().text();
  // Comparing the whole vector also proves that the open logged nothing else.
  EXPECT_EQ(lines, std::vector<std::string>{"kesh: the plan sweep at open could not run: the plans are busy\n"});
}

TEST(WorkOpen, FailedHousekeepingFailsTheOpenAndClosesIt) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  internal::Seams seams;
  // The constructor turns this seam into a core hook, through which the housekeeping sweep meets
  // the error. Unlike a failed plan sweep, that ends the open.
  seams.settleDrafts = [](SQLite&, const Context&, Time) -> Status {
    return Fail(Code::kInternal, "work: reading the sessions holding drafts nobody asked about: boom");
  };
  auto s = internal::OpenWith(path, {}, seams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "work: reading the sessions holding drafts nobody asked about: boom");
  // By then the store object already exists, so OpenWith has to close its core before handing the
  // error back.
  EXPECT_EQ(OpenHandlesOn(path), 0);
}

TEST(WorkOpen, AFileThatIsNotADatabaseFailsNamingThePath) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  kesh::testing::WriteFile(path, std::string(4096, 'x'));
  auto s = SQLite::Open(path);
  ASSERT_FALSE(s);
  // rfind from position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(s.error().text().rfind("work: opening " + path + ": ", 0), 0u) << s.error().text();
  EXPECT_EQ(OpenHandlesOn(path), 0);
}

}  // namespace
}  // namespace kesh::work
