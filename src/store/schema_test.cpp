#include "store/schema.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

// A failed open is reported with EXPECT, since gtest's ASSERT macros only work in functions
// returning void; the caller then gets null.
std::unique_ptr<Db> SchemaMustOpen(const std::string& path) {
  auto db = Db::Open(path, StoreOptions());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return db ? std::move(*db) : nullptr;
}

// Neither step tolerates a second run: CREATE TABLE fails on a table that exists. The row in b
// lets a test count how often step 2 took effect.
std::vector<Migration> TwoSteps() {
  return {
      {1, "the first table", {"CREATE TABLE a(x)"}, nullptr},
      {2, "a second table", {"CREATE TABLE b(y)", "INSERT INTO b VALUES(1)"}, nullptr},
  };
}

bool HasTable(Db& db, const std::string& name) {
  return *db.QueryInt64("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name=?",
                        name) == 1;
}

TEST(Schema, FreshFileGetsEveryStepOnceWithItsTime) {
  TempDir dir;
  FakeClock clock;
  auto db = SchemaMustOpen(dir.Sub("s.db"));
  MigrateOptions o;
  o.prefix = "registry";
  o.clock = &clock;
  auto steps = TwoSteps();
  auto before = Migrate(*db, steps, o);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_EQ(*before, 0);
  EXPECT_EQ(*SchemaVersion(*db), 2);
  EXPECT_TRUE(HasTable(*db, "a"));
  EXPECT_TRUE(HasTable(*db, "b"));
  auto st = db->Prepare("SELECT version, applied_at FROM schema_version ORDER BY version");
  ASSERT_TRUE(st);
  for (int v : {1, 2}) {
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), v);
    // The nine zeros are written even for a whole second because trimmed_applied_at is left false.
    EXPECT_EQ(st->Text(1), "2024-01-02T03:04:05.000000000Z");
  }

  // A second open changes nothing; a build with a third step applies only it.
  ASSERT_EQ(*Migrate(*db, steps, o), 2);
  steps.push_back({3, "a third", {"CREATE TABLE c(z)"}, nullptr});
  // The result is the version before the call, so it is 2 although step 3 brings the file to 3;
  // the row count below shows that step 3 ran.
  ASSERT_EQ(*Migrate(*db, steps, o), 2);
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM schema_version"), 3);
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM b"), 1);
}

int64_t Pragma(Db& db, const char* sql) { return *db.QueryInt64(sql); }

// A new file commits without syncs or checkpoints until settled, then has
// the connection's own settings back; a file with a table is left as it is.
TEST(QuickCreation, ANewFileSyncsAgainOnceSettled) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("q.db"));
  // 500 differs from SQLite's default of 1000, so the check after Settle passes only if the
  // connection's own value was read and kept.
  ASSERT_TRUE(db->Exec("PRAGMA wal_autocheckpoint = 500"));
  {
    QuickCreation q(*db);
    EXPECT_TRUE(q.quick());
    // 0 is OFF and 2 is FULL for synchronous; an autocheckpoint of 0 turns automatic checkpoints
    // off.
    EXPECT_EQ(Pragma(*db, "PRAGMA synchronous"), 0);
    EXPECT_EQ(Pragma(*db, "PRAGMA wal_autocheckpoint"), 0);
    ASSERT_TRUE(Migrate(*db, TwoSteps()));
    ASSERT_TRUE(q.Settle());
    EXPECT_FALSE(q.quick());
    EXPECT_EQ(Pragma(*db, "PRAGMA synchronous"), 2);
    EXPECT_EQ(Pragma(*db, "PRAGMA wal_autocheckpoint"), 500);
    ASSERT_TRUE(q.Settle());  // once
  }
  // The destructor has now run after Settle and must not have changed the setting again.
  EXPECT_EQ(Pragma(*db, "PRAGMA synchronous"), 2);
  EXPECT_EQ(*SchemaVersion(*db), 2);
  {
    // The file holds tables from the migration above, so this object leaves the connection alone.
    QuickCreation q(*db);
    EXPECT_FALSE(q.quick());
    EXPECT_EQ(Pragma(*db, "PRAGMA synchronous"), 2);
  }

  // Left without Settle (a failed preparation), it still gives them back.
  auto other = SchemaMustOpen(dir.Sub("r.db"));
  { QuickCreation q(*other); EXPECT_TRUE(q.quick()); }
  EXPECT_EQ(Pragma(*other, "PRAGMA synchronous"), 2);
  EXPECT_EQ(Pragma(*other, "PRAGMA wal_autocheckpoint"), 1000);
}

TEST(Schema, FailedStepLeavesNothingOfItselfAndKeepsEarlierOnes) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("f.db"));
  std::vector<Migration> steps = TwoSteps();
  // The first statement succeeds before the second fails, so table c exists inside the transaction
  // and only a rollback removes it.
  steps.push_back({3, "a broken step", {"CREATE TABLE c(z)", "INSERT INTO nowhere VALUES(1)"}, nullptr});
  MigrateOptions o;
  o.prefix = "outputs";
  auto r = Migrate(*db, steps, o);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 matches only at the start, so whatever follows SQLite's message is left
  // open.
  EXPECT_EQ(r.error().text().rfind("outputs: migration 003 (a broken step): no such table: nowhere", 0),
            0u)
      << r.error().text();
  // Steps 1 and 2 were committed in their own transactions before step 3 began, so its failure
  // cannot undo them.
  EXPECT_EQ(*SchemaVersion(*db), 2);
  EXPECT_FALSE(HasTable(*db, "c"));
  EXPECT_FALSE(db->InTransaction());
}

TEST(Schema, CodeStepRunsInsideTheStepTransaction) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("c.db"));
  std::vector<Migration> steps = {
      {1, "made in code", {"CREATE TABLE t(x)"},
       [](Db& d) -> Status {
         EXPECT_TRUE(d.InTransaction());
         KESH_TRY(d.Run("INSERT INTO t VALUES(7)"));
         // By now the table is created and the row inserted; the error returned here must undo
         // both.
         return Fail(Code::kInternal, "refused on purpose");
       }},
  };
  auto r = Migrate(*db, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: migration 001 (made in code): refused on purpose");
  EXPECT_FALSE(HasTable(*db, "t"));
}

TEST(Schema, NewerFileIsRefusedWithOneSentenceAndLeftAlone) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("n.db"));
  ASSERT_TRUE(Migrate(*db, TwoSteps()));
  // The highest recorded version counts, so this one row puts the file at 9 without versions 3 to
  // 8.
  ASSERT_TRUE(db->Run("INSERT INTO schema_version VALUES(9, 'later')"));
  std::vector<Migration> older = {TwoSteps()[0]};
  // Dropping a makes it visible if a step ran despite the refusal.
  older.push_back({2, "a second table", {"DROP TABLE a"}, nullptr});

  auto r = Migrate(*db, older);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrNewerSchema));
  const Refusal* refusal = AsRefusal(r.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->sentence, dir.Sub("n.db") +
                                   " is at schema version 9 and this Kesh understands version 2 — "
                                   "it was written by a newer Kesh, so upgrade before opening it.");
  EXPECT_TRUE(HasTable(*db, "a"));

  // A store gives its own sentence.
  MigrateOptions o;
  o.too_new = [](int64_t found, int64_t known) {
    return Error(Code::kFailedPrecondition,
                 "work database at " + std::to_string(found) + ", known " + std::to_string(known))
        .WithCause(Error(kErrNewerSchema));
  };
  r = Migrate(*db, older, o);
  ASSERT_FALSE(r.has_value());
  // The callback's error comes back as it is, without the default "store" prefix.
  EXPECT_EQ(r.error().text(), "work database at 9, known 2");
  EXPECT_TRUE(Is(r.error(), kErrNewerSchema));
}

TEST(Schema, StepAppliedByAnotherConnectionIsSkipped) {
  TempDir dir;
  auto a = SchemaMustOpen(dir.Sub("two.db"));
  auto b = SchemaMustOpen(dir.Sub("two.db"));
  // Migrate would create this table; here ApplyMigration is called directly, so the test does it
  // first.
  ASSERT_TRUE(EnsureSchemaTable(*a));
  auto steps = TwoSteps();
  // b read version 0 before a applied step 1; its own step re-checks.
  ASSERT_EQ(*ApplyMigration(*a, steps[0], Now(), "work"), true);
  // Running the step again would fail on CREATE TABLE a, so success with false shows that b saw
  // the row a recorded.
  auto again = ApplyMigration(*b, steps[0], Now(), "work");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(*b->QueryInt64("SELECT count(*) FROM schema_version"), 1);
  EXPECT_FALSE(b->InTransaction());
}

TEST(Schema, VersionOfAFileWithoutTheTableIsZero) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("z.db"));
  EXPECT_EQ(*SchemaVersion(*db), 0);
}

TEST(Schema, StepsOutOfOrderAreAProgrammingError) {
  TempDir dir;
  auto db = SchemaMustOpen(dir.Sub("o.db"));
  // Neither step has anything to run, so the error can only come from the order 2, 1.
  std::vector<Migration> steps = {{2, "b", {}, nullptr}, {1, "a", {}, nullptr}};
  auto r = Migrate(*db, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kInternal);
}

}  // namespace
}  // namespace kesh::store
