#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "store/stamp.h"
#include "testing/refused_threads.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::TempDir;

std::unique_ptr<Db> MustOpen(const std::string& path, const OpenOptions& o = {}) {
  auto db = Db::Open(path, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return db ? std::move(*db) : nullptr;
}

std::string PragmaText(Db& db, const std::string& pragma) {
  auto st = db.Prepare("PRAGMA " + pragma);
  EXPECT_TRUE(st.has_value());
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return st->Text(0);
}

TEST(Db, StoreOpenAppliesTheStandardSettings) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("a.db"), StoreOptions());
  ASSERT_TRUE(db);
  EXPECT_EQ(PragmaText(*db, "journal_mode"), "wal");
  EXPECT_EQ(PragmaText(*db, "foreign_keys"), "1");
  EXPECT_EQ(PragmaText(*db, "synchronous"), "2");  // FULL
  EXPECT_EQ(PragmaText(*db, "busy_timeout"), "15000");
  EXPECT_EQ(PragmaText(*db, "temp_store"), "2");  // MEMORY
  EXPECT_FALSE(db->read_only());
}

// Reads map the file unless the options say not to (a follower); a reader
// either way still sees every row another connection wrote since, whether
// in the log or copied into a file that grew.
TEST(Db, MappedReadsSeeWhatAnotherConnectionWrote) {
  TempDir dir;
  auto writer = MustOpen(dir.Sub("a.db"), StoreOptions());
  ASSERT_TRUE(writer);
  auto reader = MustOpen(dir.Sub("a.db"), StoreOptions(true));
  ASSERT_TRUE(reader);
  OpenOptions follow;
  follow.mode = OpenMode::kReadWrite;
  follow.store_settings = false;
  follow.map_reads = false;
  auto follower = MustOpen(dir.Sub("a.db"), follow);
  ASSERT_TRUE(follower);
  for (Db* db : {writer.get(), reader.get()}) EXPECT_EQ(PragmaText(*db, "mmap_size"), "268435456");
  EXPECT_EQ(PragmaText(*follower, "mmap_size"), "0");
  // A mapped connection's page cache is capped (KiB, negative); a follower
  // reads through its cache and keeps SQLite's default.
  for (Db* db : {writer.get(), reader.get()}) EXPECT_EQ(PragmaText(*db, "cache_size"), "-512");
  EXPECT_EQ(PragmaText(*follower, "cache_size"), "-2000");
  ASSERT_TRUE(writer->Exec("CREATE TABLE t (x TEXT)"));
  const std::string pad(3000, 'p');
  int64_t want = 0;
  for (int round = 0; round < 3; ++round) {
    {
      auto tx = writer->BeginImmediate();
      ASSERT_TRUE(tx.has_value());
      for (int i = 0; i < 400; ++i) {
        auto ins = writer->Prepare("INSERT INTO t (x) VALUES (?)");
        ASSERT_TRUE(ins.has_value());
        ins->Bind(1, pad + std::to_string(i));
        ASSERT_TRUE(ins->Run());
      }
      ASSERT_TRUE(tx->Commit());
    }
    want += 400;
    for (Db* db : {reader.get(), follower.get()}) {
      auto n = db->QueryInt64("SELECT count(*) FROM t");
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, want);
    }
    // Into the file: the next read maps pages past the old end.
    ASSERT_TRUE(writer->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    for (Db* db : {reader.get(), follower.get()}) {
      auto sum = db->QueryInt64("SELECT sum(length(x)) FROM t");
      ASSERT_TRUE(sum.has_value());
      EXPECT_GT(*sum, want * 3000);
    }
  }
}

// A store holds the owner's words: a new one, and the -wal and -shm files
// SQLite makes beside it, let no other user in whatever the umask.
TEST(Db, NewStoreAndItsSideFilesAreTheOwnersAlone) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  {
    auto db = MustOpen(dir.Sub("a.db"), StoreOptions());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
    for (const char* name : {"a.db", "a.db-wal", "a.db-shm"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat(dir.Sub(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  ::umask(old_mask);
}

TEST(Db, MissingFileIsNotFoundWithoutCreate) {
  TempDir dir;
  for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kReadOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    OpenOptions o;
    o.mode = mode;
    auto db = Db::Open(dir.Sub("missing.db"), o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code(), Code::kNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("missing.db")));
  }
}

TEST(Db, HasColumnOnlyOfATableOfTheMainFile) {
  testing::TempDir dir;
  auto db = MustOpen(dir.Sub("t.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a, Bee); CREATE VIEW v AS SELECT 1 AS a; "
                       "ATTACH ':memory:' AS o; CREATE TABLE o.w (a)"));
  struct Case {
    const char* table;
    const char* column;
    bool has;
  };
  for (const Case& c : {Case{"t", "a", true}, Case{"T", "bee", true}, Case{"t", "c", false},
                        Case{"v", "a", false}, Case{"w", "a", false}, Case{"x", "a", false}}) {
    EXPECT_EQ(db->HasColumn(c.table, c.column), c.has) << c.table << "." << c.column;
  }
  // A column another connection added is seen once the schema is read again.
  auto other = MustOpen(dir.Sub("t.db"));
  ASSERT_TRUE(other->Exec("ALTER TABLE t ADD COLUMN c"));
  ASSERT_TRUE(db->Exec("SELECT * FROM t"));
  EXPECT_TRUE(db->HasColumn("t", "c"));
}

TEST(Db, MissingTableIsKnownByItsCodeAndWords) {
  struct Case {
    int code;
    const char* text;
    bool missing;
  };
  const Case cases[] = {
      {SQLITE_ERROR, "no such table: journal", true},
      {SQLITE_SCHEMA, "no such table: journal", true},  // a prepare racing the schema's writer
      {SQLITE_ERROR, "near \"FORM\": syntax error", false},
      {SQLITE_BUSY, "no such table: journal", false},
  };
  for (const Case& c : cases) {
    Error e(Code::kInternal, c.text);
    auto d = std::make_shared<SqliteError>();
    d->code = c.code;
    e.WithDetail(std::move(d));
    EXPECT_EQ(IsMissingTable(e), c.missing) << c.code << " " << c.text;
  }
  EXPECT_FALSE(IsMissingTable(Error(Code::kInternal, "no such table: journal")));
}

TEST(Db, TextFileIsNotADatabase) {
  TempDir dir;
  kesh::testing::WriteFile(dir.Sub("t.db"), "this is plainly some text, not a database file\n");
  for (bool ro : {false, true}) {
    auto db = Db::Open(dir.Sub("t.db"), StoreOptions(ro));
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(IsNotADatabase(db.error())) << db.error().text();
    EXPECT_EQ(db.error().code(), Code::kCorruption);
    EXPECT_NE(db.error().text().find("not a database"), std::string::npos) << db.error().text();
  }
}

TEST(Db, PathIsNeverReadAsAUri) {
  TempDir dir;
  // With URI parsing this would be an in-memory database and no file.
  std::string odd = dir.Sub("file:x.db?mode=memory");
  auto db = MustOpen(odd);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(std::filesystem::exists(odd));

  // A relative name beginning "file:" is a file in the working folder.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = Db::Open("file:rel.db?mode=memory");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rel.has_value()) << rel.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("file:rel.db?mode=memory")));
}

TEST(Db, SymlinkedFileIsRefused) {
  TempDir dir;
  { ASSERT_TRUE(MustOpen(dir.Sub("real.db"))); }
  ASSERT_EQ(symlink(dir.Sub("real.db").c_str(), dir.Sub("link.db").c_str()), 0);
  auto db = Db::Open(dir.Sub("link.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), Code::kIoError) << db.error().text();
}

TEST(Db, ReadOnlyRefusesWrites) {
  TempDir dir;
  {
    auto w = MustOpen(dir.Sub("r.db"));
    ASSERT_TRUE(w->Exec("CREATE TABLE t(x)"));
  }
  auto r = MustOpen(dir.Sub("r.db"), StoreOptions(true));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->read_only());
  auto n = r->Run("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), Code::kPermissionDenied) << n.error().text();
}

// A held read refuses every write on its connection, alone or behind a
// read in one text, and leaves the connection's cached statements as they
// were prepared: none is compiled again when the hold begins or ends.
TEST(Db, HeldReadRefusesWritesAndKeepsItsStatementsPrepared) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("h.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  ASSERT_TRUE(db->Run("INSERT INTO t VALUES(1)"));
  constexpr std::string_view kCount = "SELECT count(*) FROM t";
  auto count = [&]() -> int64_t {
    auto st = db->Prepare(kCount);
    EXPECT_TRUE(st.has_value());
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row);
    EXPECT_EQ(st->Reprepares(), 0) << "the cached count was compiled again";
    return st->Int64(0);
  };
  EXPECT_EQ(count(), 1);
  {
    auto read = db->BeginRead();
    ASSERT_TRUE(read.has_value());
    db->HoldRead(true);
    const std::vector<std::function<Status()>> writes = {
        [&]() -> Status {
          auto n = db->Run("INSERT INTO t VALUES(2)");
          if (!n) return Fail(std::move(n).error());
          return Ok();
        },
        [&] { return db->Exec("UPDATE t SET x = 3"); },
        [&] { return db->Exec("SELECT 1; DELETE FROM t"); },
        [&]() -> Status {
          auto st = db->PrepareUncached("DELETE FROM t");
          if (!st) return Fail(std::move(st).error());
          return st->Run();
        },
    };
    for (size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      Status st = writes[i]();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code(), Code::kPermissionDenied) << st.error().text();
      EXPECT_NE(st.error().text().find("readonly"), std::string::npos) << st.error().text();
    }
    EXPECT_TRUE(db->Exec("SELECT 1; SELECT 2"));
    EXPECT_EQ(count(), 1);
    auto joined = db->BeginRead();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->Commit());
    EXPECT_TRUE(db->InTransaction());
    db->HoldRead(false);
    EXPECT_TRUE(read->Rollback());
  }
  ASSERT_TRUE(db->Run("INSERT INTO t VALUES(2)"));
  EXPECT_EQ(count(), 2);
}

TEST(Db, BindsAndColumnsRoundTrip) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("b.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE v(i INTEGER, d REAL, t TEXT, b BLOB, n)"));
  const std::string with_nul("a\0b", 3);
  struct Case {
    int64_t i;
    double d;
    std::string t;
  };
  std::vector<Case> cases = {
      {std::numeric_limits<int64_t>::min(), -1.5, ""},
      {std::numeric_limits<int64_t>::max(), 1e300, with_nul},
      {0, 0.0, "héllo ✓"},
  };
  for (const Case& c : cases) {
    auto n = db->Run("INSERT INTO v VALUES(?,?,?,?,?)", c.i, c.d, c.t, Blob{c.t},
                     std::optional<int64_t>());
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, 1);
  }
  auto st = db->Prepare("SELECT i, d, t, b, n, typeof(t), typeof(b) FROM v ORDER BY rowid");
  ASSERT_TRUE(st);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    auto row = st->Step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(st->Int64(0), c.i);
    EXPECT_EQ(st->Double(1), c.d);
    EXPECT_EQ(st->Text(2), c.t);
    EXPECT_EQ(std::string(st->BlobView(3)), c.t);
    EXPECT_TRUE(st->IsNull(4));
    EXPECT_FALSE(st->IsNull(2));  // an empty text stays text
    EXPECT_EQ(st->Text(5), "text");
    EXPECT_EQ(st->Text(6), "blob");
  }
  auto end = st->Step();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

// A column read as text in place gives the text SQLite gives it, whatever
// its kind, and leaves the column's kind as it was.
TEST(Db, TextViewReadsEveryKindAsItsText) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("k.db"));
  auto st = db->Prepare("SELECT 42, -1.5, NULL, x'6869', 'h\xc3\xa9', ''");
  ASSERT_TRUE(st);
  auto row = st->Step();
  ASSERT_TRUE(row.has_value() && *row);
  struct Case {
    int col;
    std::string_view text;
    bool null;
  } cases[] = {{0, "42", false}, {1, "-1.5", false}, {2, "", true}, {3, "hi", false},
               {4, "h\xc3\xa9", false}, {5, "", false}, {6, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col);
    EXPECT_EQ(st->TextView(c.col), c.text);
    EXPECT_EQ(st->TextView(c.col), c.text);  // read twice, the same
    EXPECT_EQ(st->IsNull(c.col), c.null);
  }
  EXPECT_EQ(st->Int64(0), 42);
}

// Text read in place stores the bytes a copied bind stores, row after row of
// one statement, whatever the bytes were once the row is in.
TEST(Db, KeptTextStoresWhatACopyStores) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("k.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE v(kept TEXT, copied TEXT)"));
  // The first is a view with no bytes at all; it must store '' as a copy does.
  const std::vector<std::string> texts = {"", "", std::string("a\0b", 3), "héllo ✓",
                                          std::string(5000, 'x')};
  auto ins = db->Prepare("INSERT INTO v VALUES(?, ?)");
  ASSERT_TRUE(ins);
  std::string buffer;
  for (size_t i = 0; i < texts.size(); ++i) {
    buffer = texts[i];
    ins->Reset();
    ins->BindKept(1, i == 0 ? std::string_view() : std::string_view(buffer));
    ins->Bind(2, i == 0 ? std::string_view() : std::string_view(texts[i]));
    ASSERT_TRUE(ins->Run());
    // The bytes it was bound from change once the row is in.
    buffer.assign(buffer.size(), '?');
  }
  ins->Reset();
  auto st = db->Prepare("SELECT kept, copied, typeof(kept) FROM v ORDER BY rowid");
  ASSERT_TRUE(st);
  for (const std::string& t : texts) {
    auto row = st->Step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(st->Text(0), t);
    EXPECT_EQ(st->Text(0), st->Text(1));
    EXPECT_EQ(st->Text(2), "text");
  }
}

// A time written into a buffer used again row after row stores the text
// Bind(Time) stores: "" for the zero time, nine fractional digits otherwise,
// whatever the buffer held before and after.
TEST(Db, AStampInAKeptBufferStoresWhatBindingTheTimeStores) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("s.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE v(kept TEXT, bound TEXT)"));
  const std::vector<Time> times = {FromUnix(1800000000, 123456789), Time{},
                                   FromUnix(1800000000, 0), FromUnix(86400, 5), Time{},
                                   FromCivil(2026, 12, 31, 23)};
  auto ins = db->Prepare("INSERT INTO v VALUES(?, ?)");
  ASSERT_TRUE(ins);
  std::string buffer = "what the buffer held before";
  for (const Time& t : times) {
    ins->Reset();
    ins->BindStamp(1, t, buffer);
    ins->Bind(2, t);
    ASSERT_TRUE(ins->Run());
  }
  ins->Reset();
  buffer = "changed once the rows are in";
  auto st = db->Prepare("SELECT kept, bound, typeof(kept) FROM v ORDER BY rowid");
  ASSERT_TRUE(st);
  for (const Time& t : times) {
    auto row = st->Step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(st->Text(0), Stamp(t));
    EXPECT_EQ(st->Text(0), st->Text(1));
    EXPECT_EQ(st->Text(2), "text");
  }
}

TEST(Db, BindErrorSurfacesAtStep) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("e.db"));
  auto st = db->Prepare("SELECT ?");
  ASSERT_TRUE(st);
  st->Bind(2, int64_t{5});  // out of range
  auto r = st->Step();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  EXPECT_NE(r.error().text().find("binding a parameter"), std::string::npos);
}

TEST(Db, PrepareRefusesASecondStatement) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("p.db"));
  for (bool cached : {true, false}) {
    auto st = cached ? db->Prepare("SELECT 1; SELECT 2") : db->PrepareUncached("SELECT 1; DROP x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
  }
  EXPECT_TRUE(db->Prepare("SELECT 1;  ").has_value());
}

TEST(Db, CachedStatementsNestAndComeBackReset) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("c.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);"));
  const char* q = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  int64_t pairs = 0;
  {
    auto outer = db->Prepare(q);
    ASSERT_TRUE(outer);
    outer->Bind(1, 1);
    while (*outer->Step()) {
      // Same text while the first is out: a second statement, not the same one.
      auto inner = db->Prepare(q);
      ASSERT_TRUE(inner);
      inner->Bind(1, outer->Int64(0));
      while (*inner->Step()) ++pairs;
    }
  }
  EXPECT_EQ(pairs, 3 + 2 + 1);
  // Back from the cache with its binds cleared: NULL matches nothing.
  auto again = db->Prepare(q);
  ASSERT_TRUE(again);
  auto row = again->Step();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row);
}

TEST(Db, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("tx.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  {
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db->InTransaction());
    ASSERT_TRUE(db->Run("INSERT INTO t VALUES(1)"));
  }
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t"), 0);
  {
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Run("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t"), 1);
  // A second BEGIN inside one is an error, and the outer one survives it.
  auto tx = db->BeginImmediate();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(db->BeginImmediate().has_value());
  EXPECT_TRUE(db->InTransaction());
}

// A transaction that filled the cache lets go of it at its end, committed
// or rolled back, mapped or not (the map and the log still hold the pages);
// a small one keeps its pages for the next. Every committed row reads back.
TEST(Db, ABigTransactionLetsGoOfTheCacheItFilled) {
  struct Case {
    const char* name;
    bool mapped;
    int rows;
    bool commit;
    bool trimmed;  // the cache after the end is within 128 KiB and smaller
  };
  const Case cases[] = {
      {"mapped, one small write", true, 5, true, false},
      {"mapped, a slice of many rows", true, 3000, true, true},
      {"mapped, a slice of many rows rolled back", true, 3000, false, true},
      {"unmapped, a slice of many rows", false, 3000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenOptions o = StoreOptions();
    o.map_reads = c.mapped;
    auto db = MustOpen(dir.Sub("cache.db"), o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    int64_t during = 0;
    {
      auto tx = db->BeginImmediate();
      ASSERT_TRUE(tx);
      for (int i = 0; i < c.rows; ++i) {
        ASSERT_TRUE(db->Run("INSERT INTO t(v) VALUES(?)", std::string(400, static_cast<char>('a' + i % 26))));
      }
      during = db->CacheBytes();
      if (c.commit) {
        ASSERT_TRUE(tx->Commit());
      } else {
        ASSERT_TRUE(tx->Rollback());
      }
    }
    const int64_t after = db->CacheBytes();
    EXPECT_GT(during, 0);
    EXPECT_EQ(after <= (128 << 10) && after < during, c.trimmed) << during << " -> " << after;
    const int kept = c.commit ? c.rows : 0;
    EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t"), kept);
    EXPECT_EQ(*db->QueryInt64("SELECT coalesce(sum(length(v)), 0) FROM t"), 400 * kept);
    EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t WHERE v <> replace(hex(zeroblob(400)), '00', "
                              "char(97 + (id - 1) % 26))"),
              0);
  }
}

TEST(Db, ImmediateTransactionWaitsThenReportsBusy) {
  TempDir dir;
  auto a = MustOpen(dir.Sub("l.db"));
  OpenOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(50);
  auto b = MustOpen(dir.Sub("l.db"), quick);
  auto held = a->BeginImmediate();
  ASSERT_TRUE(held);
  auto second = b->BeginImmediate();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsBusy(second.error())) << second.error().text();
  EXPECT_EQ(second.error().code(), Code::kUnavailable);
  ASSERT_TRUE(held->Commit());
  EXPECT_TRUE(b->BeginImmediate().has_value());
}

TEST(Db, ConstraintErrorsCarryTheirCode) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("k.db"));
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id));"));
  ASSERT_TRUE(db->Run("INSERT INTO p VALUES(1)"));
  auto dup = db->Run("INSERT INTO p VALUES(1)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsConstraint(dup.error()));
  EXPECT_EQ(dup.error().code(), Code::kAlreadyExists);
  auto fk = db->Run("INSERT INTO c VALUES(9)");  // foreign keys are on
  ASSERT_FALSE(fk.has_value());
  EXPECT_EQ(fk.error().code(), Code::kFailedPrecondition);
  EXPECT_NE(fk.error().text().find("FOREIGN KEY"), std::string::npos);
}

TEST(Db, TotalChangesAndTraceSeeEveryStatement) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("n.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)"));
  std::vector<std::string> seen;
  db->SetTrace([&](std::string_view sql) { seen.emplace_back(sql); });
  int64_t before = db->TotalChanges();
  ASSERT_TRUE(db->Run("INSERT INTO t VALUES(1),(2)"));
  ASSERT_TRUE(db->Run("UPDATE t SET x = 5 WHERE x = 99"));  // matches nothing
  EXPECT_EQ(db->TotalChanges() - before, 2);
  EXPECT_EQ(db->Changes(), 0);
  db->SetTrace(nullptr);
  ASSERT_TRUE(db->Run("DELETE FROM t"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "INSERT INTO t VALUES(1),(2)");
}

TEST(Db, ClosedDatabaseFailsCleanly) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("x.db"));
  auto st = db->Prepare("SELECT 1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(db->Exec("SELECT 1").error().code(), Code::kFailedPrecondition);
  EXPECT_FALSE(db->Prepare("SELECT 1").has_value());
  // The statement still out is released without touching the closed handle.
  *st = Stmt();
}

// Connections switching one new file to WAL at the same moment: none is
// told the database is locked.
TEST(Db, SimultaneousFirstOpensAllSucceed) {
  testing::TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    std::string path = tmp.Sub("race-" + std::to_string(round) + ".db");
    std::vector<std::thread> threads;
    std::vector<std::string> errors(6);
    for (size_t i = 0; i < errors.size(); ++i) {
      threads.emplace_back([&, i] {
        auto db = Db::Open(path, OpenOptions{});
        if (!db) errors[i] = db.error().text();
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "") << "round " << round;
  }
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Commits that each fill the log past the mark, handed to a checkpointer or,
// when no thread starts, checkpointed where SQLite would: every row stays,
// the database file takes the pages without waiting for the close, and the
// close leaves no log behind.
TEST(Db, CheckpointsBesideReachTheFileAndKeepEveryRow) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread" : "a checkpointer");
    TempDir dir;
    const std::string path = dir.Sub("c.db");
    std::optional<ScopedThreadStarter> seam;
    if (refused) seam.emplace(kesh::testing::RefusingStarter());
    auto db = MustOpen(path, StoreOptions());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
    ASSERT_TRUE(db->CheckpointBeside());
    constexpr int kRounds = 3, kRows = 1200;
    for (int round = 0; round < kRounds; ++round) {
      auto tx = db->BeginImmediate();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(
          db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                   "INSERT INTO t (body) SELECT randomblob(4000) FROM n"));
      ASSERT_TRUE(tx->Commit());
      if (refused) {
        // The commit itself copied the log into the file.
        EXPECT_GE(FileSize(path), off_t{(round + 1) * kRows} * 4096);
      }
    }
    const off_t all = off_t{kRounds * kRows} * 4096;
    for (int i = 0; i < 3000 && FileSize(path) < all; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(FileSize(path), all);
    ASSERT_TRUE(db->Close());
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    auto again = MustOpen(path, StoreOptions());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->QueryInt64("SELECT count(*) FROM t"), kRounds * kRows);
  }
}

// A log far short of the mark is copied into the file when asked, after
// the commit or before it for each commit to come, by the close at the
// latest; unasked, it stays in the log while another connection keeps the
// close from copying it. With no checkpoint thread there is nothing to ask.
TEST(Db, ACheckpointAskedSoonCopiesALogShortOfTheMark) {
  struct Case {
    const char* name;
    bool ask;
    bool refused;
    bool each = false;  // asked before the commit, for every commit
  };
  for (const Case& c :
       {Case{"asked", true, false}, Case{"not asked", false, false}, Case{"no thread", true, true},
        Case{"each commit", false, false, true}, Case{"each commit, no thread", false, true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/soon.db";
    std::optional<ScopedThreadStarter> seam;
    if (c.refused) seam.emplace(kesh::testing::RefusingStarter());
    auto db = MustOpen(path, StoreOptions());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
    ASSERT_TRUE(db->CheckpointBeside());
    auto other = MustOpen(path, StoreOptions());
    ASSERT_TRUE(other);
    if (c.each) {
      // No start is tried before a commit gives the thread a copy to make.
      EXPECT_TRUE(db->CheckpointEachCommit());
    }
    constexpr int kRows = 40;
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                 "INSERT INTO t (body) SELECT randomblob(4000) FROM n"));
    ASSERT_TRUE(tx->Commit());
    if (c.each) {
      EXPECT_EQ(db->CheckpointEachCommit(), !c.refused) << "once the commit tried the start";
    }
    if (c.ask) {
      EXPECT_EQ(db->CheckpointSoon(), !c.refused);
    }
    ASSERT_TRUE(db->Close());
    const bool copied = FileSize(path) >= off_t{kRows} * 4096;
    EXPECT_EQ(copied, (c.ask || c.each) && !c.refused);
    EXPECT_EQ(*other->QueryInt64("SELECT count(*) FROM t"), kRows);
  }
}

// Asked for a checkpoint soon, the thread starts and opens its own
// connection only when the log holds something: after the last close left
// none, asking and closing starts no thread and opens the file no more than
// the store's own connection did. inotify counts the opens of the database
// file; the close joins the thread, so every open it made is counted by
// then.
TEST(Db, ACheckpointAskedOfAnEmptyLogOpensNoConnection) {
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "a commit in the log" : "an empty log");
    TempDir dir;
    const std::string path = dir.Sub("e.db");
    {
      auto made = MustOpen(path, StoreOptions());
      ASSERT_TRUE(made);
      ASSERT_TRUE(made->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    }
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    int starts = 0;
    ScopedThreadStarter counting([&starts](std::function<void()> fn) {
      ++starts;
      return std::thread(std::move(fn));
    });
    auto db = MustOpen(path, StoreOptions());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->CheckpointBeside());
    if (written) {
      ASSERT_TRUE(db->Exec("INSERT INTO t DEFAULT VALUES"));
    }
    EXPECT_EQ(starts, 0) << "a commit short of the mark asks for no copy";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    EXPECT_TRUE(db->CheckpointSoon());
    ASSERT_TRUE(db->Close());
    int opens = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::string(ev->name) == "e.db") ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ::close(watch);
    EXPECT_EQ(opens, written ? 1 : 0);
    EXPECT_EQ(starts, written ? 1 : 0);
    auto again = MustOpen(path, StoreOptions());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->QueryInt64("SELECT count(*) FROM t"), written ? 1 : 0);
  }
}

// A statement writing many rows inside a transaction keeps the pages it
// changes so that it can undo itself; a store's writer keeps them in memory,
// never in a temporary file, and a failed statement, small or large, still
// undoes only itself.
TEST(Db, AFailedManyRowStatementUndoesOnlyItselfWithNoTemporaryFile) {
  struct Case {
    const char* name;
    int rows;
  };
  for (const Case& c : {Case{"some hundred KiB", 800}, Case{"some MiB", 20000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir scratch;
    auto db = MustOpen(dir.Sub("s.db"), StoreOptions());
    ASSERT_TRUE(db);
    char* const old_dir = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", scratch.path().c_str());
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, scratch.path().c_str(), IN_CREATE), 0);
    {
      ASSERT_TRUE(db->Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB)"));
      ASSERT_TRUE(db->Run(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO t SELECT printf('%08d', i), zeroblob(200) FROM n",
          int64_t{c.rows}));
      auto tx = db->BeginImmediate();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(db->Run("UPDATE t SET v = zeroblob(201) WHERE k = '00000001'"));
      // Every row changes, and the last one's new key is the first's.
      auto bad = db->Run(
          "UPDATE t SET v = zeroblob(210), k = CASE WHEN k = printf('%08d', ?) "
          "THEN '00000001' ELSE k END",
          c.rows);
      ASSERT_FALSE(bad.has_value());
      EXPECT_TRUE(IsConstraint(bad.error())) << bad.error().text();
      EXPECT_TRUE(db->InTransaction());
      ASSERT_TRUE(tx->Commit());
      EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t"), c.rows);
      EXPECT_EQ(*db->QueryInt64("SELECT sum(length(v)) FROM t"), 200LL * c.rows + 1);
      db.reset();
    }
    char buf[4096];
    const bool created = ::read(watch, buf, sizeof buf) > 0;
    ::close(watch);
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = old_dir;
    EXPECT_FALSE(created);
  }
}

}  // namespace
}  // namespace kesh::store
