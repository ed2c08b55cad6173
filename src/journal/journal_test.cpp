/*
 * Tests the journal against real SQLite files in temporary directories. JournalTest opens a
 * database with the journal tables and an agents table to change; its Update sends one statement
 * through Write, so counting, appending, receipt and commit are seen working together. PruneTest
 * adds rows at chosen times on top of that. Tests outside the fixtures open files of their own,
 * where the state of the tables matters, or need no file. Expected seqs rely on each test starting
 * with an empty journal, whose first row gets 1.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "journal/receipts.h"
#include "store/db.h"
#include "store/stamp.h"
#include "testing/temp_dir.h"

namespace kesh::journal {
namespace {

using kesh::testing::TempDir;

const Time kAt = FromCivil(2026, 5, 1, 9, 30, 0);

// reply runs while the receipt is being written, so a test can pass one that fails and break a
// write whose change and journal row are already in place.
Pending MakePending(std::string id, std::string verb, std::function<Result<std::string>()> reply) {
  Pending p;
  p.command_id = std::move(id);
  p.client_id = "app";
  p.verb = std::move(verb);
  p.request_hash = "h";
  p.reply = std::move(reply);
  return p;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Db::Open(dir_.Sub("registry.db"), store::StoreOptions());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    // Setup does not go through Write, so creating these tables leaves no journal row and the
    // first one a test makes has seq 1.
    ASSERT_TRUE(Ensure(*db_));
    ASSERT_TRUE(db_->Exec("CREATE TABLE agents(id TEXT PRIMARY KEY, name TEXT)"));
  }

  // The name is pasted into the SQL and the result is not checked, so pass only the literal name
  // of a table that exists.
  int64_t Count(const std::string& table) {
    return *db_->QueryInt64("SELECT count(*) FROM " + table);
  }

  // A write through the store path; fn's SQL runs inside its transaction.
  Result<bool> Update(const std::string& sql, Change change = {}) {
    // The null count leaves WriteOptions without a counter, so Write uses the connection's
    // total_changes().
    WriteOptions o{"registry", "registry.update", kAt, nullptr};
    return Write(*db_, o, [&]() -> Result<Change> {
      KESH_TRY(db_->Exec(sql));
      // Returned whatever the statement did, which lets a test pair a receipt or a kind with SQL
      // that changes no row.
      return change;
    });
  }

  // Declared before db_ and so destroyed after it: the connection goes first, the directory
  // second.
  TempDir dir_;
  std::unique_ptr<store::Db> db_;
};

TEST_F(JournalTest, WriteThatChangesNothingAppendsNothing) {
  Pending receipt = MakePending("cmd-1", "rename_agent", [] { return Result<std::string>("{}"); });
  Change ch;
  ch.receipt = &receipt;
  // No agent has this id, so the UPDATE matches nothing, both counts are equal and Write leaves by
  // its early return, before the receipt is looked at.
  auto wrote = Update("UPDATE agents SET name = 'x' WHERE id = 'nobody'", ch);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(Count("journal"), 0);
  EXPECT_EQ(Count("receipts"), 0);
  EXPECT_FALSE(receipt.Held());
  // The early return has to end the transaction too; one left open would keep the write lock and
  // make the next BEGIN on this connection fail.
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(JournalTest, ChangedRowsGetOneRowWithTheFallbackKind) {
  // Two rows in one statement still give one journal row, as the journal records transactions and
  // not changed rows.
  auto wrote = Update("INSERT INTO agents VALUES('agt_a', 'a'), ('agt_b', 'b')");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
  EXPECT_TRUE(*wrote);
  auto rows = Read(*db_, 0, 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->front();
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.at, kAt);
  EXPECT_EQ(r.kind, "registry.update");
  EXPECT_EQ(r.entity, "");
  EXPECT_EQ(r.entity_rev, 0);
  EXPECT_EQ(r.by, "test");
  EXPECT_TRUE(r.detail.empty());
  // The stored text is the nine-digit form.
  EXPECT_EQ(*db_->QueryInt64("SELECT at = '2026-05-01T09:30:00.000000000Z' FROM journal"), 1);
}

TEST_F(JournalTest, FailingWriteRollsBackChangeRowAndReceipt) {
  WriteOptions o{"registry", "registry.update", kAt, nullptr};
  auto wrote = Write(*db_, o, [&]() -> Result<Change> {
    // The insert has taken effect when the next line fails, so the count of 0 below shows a real
    // rollback.
    KESH_TRY(db_->Exec("INSERT INTO agents VALUES('agt_a', 'a')"));
    return Fail(Code::kInvalidArgument, "the agent is retired");
  });
  ASSERT_FALSE(wrote.has_value());
  // The text is exactly what fn gave: neither InTx nor Write puts a prefix before it.
  EXPECT_EQ(wrote.error().text(), "the agent is retired");
  EXPECT_EQ(Count("agents"), 0);
  EXPECT_EQ(Count("journal"), 0);

  // A reply that cannot be composed takes the change down with it.
  Pending bad = MakePending(
      "cmd-3", "track_agent", [] { return Result<std::string>(Fail(Code::kInternal, "no encoder")); });
  Change ch;
  ch.receipt = &bad;
  wrote = Update("INSERT INTO agents VALUES('agt_a', 'a')", ch);
  ASSERT_FALSE(wrote.has_value());
  // By now the journal row had been appended, since Write turns to the receipt after InTx. The
  // counts below show that it goes together with the change.
  EXPECT_EQ(wrote.error().text(), "journal: composing the reply of track_agent: no encoder");
  EXPECT_EQ(Count("agents"), 0);
  EXPECT_EQ(Count("journal"), 0);
  EXPECT_EQ(Count("receipts"), 0);
  EXPECT_FALSE(bad.Held());
}

TEST_F(JournalTest, ChangeKindEntityAndDetailAreStored) {
  Change ch;
  // A kind of its own wins over the fallback that Update passes, registry.update.
  ch.kind = "work.claim";
  ch.entity = "T-12";
  ch.rev = 4;
  // The characters <, > and & are in the value to show the escaping, and session is set first to
  // show that the keys are sorted.
  ch.detail["session"] = std::string("ses_<1>&");
  ch.detail["attempt"] = int64_t{2};
  ch.detail["paths"] = std::vector<std::string>{"a.go", "b.go"};
  ch.detail["forced"] = false;
  ch.detail["raw"] = json::Raw{"{\"k\": [1, 2]}"};
  ASSERT_TRUE(*Update("INSERT INTO agents VALUES('agt_a', 'a')", ch));
  auto rows = Read(*db_, 0, 1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "work.claim");
  EXPECT_EQ((*rows)[0].entity, "T-12");
  EXPECT_EQ((*rows)[0].entity_rev, 4);
  // Keys sorted, HTML escaped, raw JSON compacted.
  EXPECT_EQ((*rows)[0].detail.bytes,
            "{\"attempt\":2,\"forced\":false,\"paths\":[\"a.go\",\"b.go\"],\"raw\":{\"k\":[1,2]},"
            "\"session\":\"ses_\\u003c1\\u003e\\u0026\"}");
}

TEST_F(JournalTest, AppendRefusesAnEmptyKindAndAWriteOutsideATransaction) {
  Exec ex = Exec::Prepared(*db_);
  {
    // With a transaction open, the empty kind is the only ground for refusal. Leaving the block
    // ends the transaction uncommitted, which the second half of the test needs.
    auto tx = db_->BeginImmediate();
    ASSERT_TRUE(tx);
    auto seq = Append(ex, kAt, Change{});
    ASSERT_FALSE(seq.has_value());
    EXPECT_EQ(seq.error().text(), "journal: a row needs a kind");
  }
  Change ch;
  ch.kind = "registry.update";
  // Now the kind is given and the transaction is gone, so the other check answers.
  auto seq = Append(ex, kAt, ch);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().text(), "journal: a journalled write needs a transaction");
  EXPECT_EQ(Count("journal"), 0);
}

TEST_F(JournalTest, CountedExecUsesTheStoresCount) {
  int64_t calls = 0;
  auto tx = db_->BeginImmediate();
  ASSERT_TRUE(tx);
  // A store that counts its own way (here: it says nothing changed).
  Exec ex = Exec::Counted(*db_, [&]() -> Result<int64_t> {
    ++calls;
    // The same number both times: InTx compares 7 with 7 and reports no change, although the
    // insert did add a row.
    return 7;
  });
  auto wrote = InTx(ex, kAt, "outputs.update", [&]() -> Result<Change> {
    KESH_TRY(db_->Exec("INSERT INTO agents VALUES('agt_a', 'a')"));
    return Change{};
  });
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  // One call before fn and one after it.
  EXPECT_EQ(calls, 2);

  // This counter fails at its first call, before fn runs. The transaction opened above is still
  // needed, or InTx would report its absence instead.
  Exec failing = Exec::Counted(*db_, []() -> Result<int64_t> { return Fail(Code::kIoError, "gone"); });
  auto r = InTx(failing, kAt, "outputs.update", [] { return Result<Change>(Change{}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "journal: reading the change count: gone");
}

TEST_F(JournalTest, WriterNameIsRecorded) {
  SetWriter("daemon");
  auto wrote = Update("INSERT INTO agents VALUES('agt_a', 'a')");
  // The name belongs to the process and outlasts this test, so it is put back before an assertion
  // can leave early; another test expects "test" in by.
  SetWriter("test");
  ASSERT_TRUE(wrote.has_value() && *wrote);
  auto rows = Read(*db_, 0, 5);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].by, "daemon");
}

TEST_F(JournalTest, ReadPagesInSeqOrderAndLastIsTheNewest) {
  // Each pass is a transaction of its own and so gets a row of its own, seqs 1 to 5.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(*Update("INSERT INTO agents VALUES('agt_" + std::to_string(i) + "', 'x')"));
  EXPECT_EQ(*Last(*db_), 5);
  // after is exclusive: from 2 with a limit of 2 come rows 3 and 4, and 5 is left for a next page.
  auto page = Read(*db_, 2, 2);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].seq, 3);
  EXPECT_EQ((*page)[1].seq, 4);
  // The -1 is the telling case: passed on to SQLite it would mean no limit and return all five
  // rows.
  for (int limit : {0, -1}) EXPECT_TRUE(Read(*db_, 0, limit)->empty());
}

TEST(Journal, MissingTableReadsAsEmpty) {
  TempDir dir;
  // Ensure is not called, so the file has no journal table and each of the three readers below
  // meets that error by itself.
  auto db = store::Db::Open(dir.Sub("old.db"));
  ASSERT_TRUE(db.has_value());
  auto rows = Read(**db, 0, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(*Last(**db), 0);
  // Prune stops at its look for the oldest row and returns 0 before it begins a transaction.
  EXPECT_EQ(*Prune(**db, kAt, "work.pruned"), 0);
}

TEST(Journal, TouchedFoldsIdsIntoOneChange) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> adds;
    std::string kind;
    std::string entity;
    Detail detail;
  };
  // Five more than Touched keeps: ses_0 to ses_19 stay in the list, while the count still reaches
  // 25.
  std::vector<std::pair<std::string, std::string>> many;
  std::vector<std::string> first20;
  for (int i = 0; i < 25; ++i) {
    many.emplace_back("sessions", "ses_" + std::to_string(i));
    if (i < 20) first20.push_back("ses_" + std::to_string(i));
  }
  // The last case adds one id twice. That makes two adds, so entity stays empty and the detail
  // lists the id two times.
  const Case cases[] = {
      {"one id", {{"agents", "agt_a"}}, "registry.agents", "agt_a", {}},
      {"25 ids", many, "registry.sessions", "",
       Detail{{"sessions", first20}, {"sessions_count", int64_t{25}}}},
      {"two categories",
       {{"sessions", "ses_1"}, {"agents", "agt_a"}},
       "registry.agents+sessions",
       "",
       Detail{{"agents", std::vector<std::string>{"agt_a"}},
              {"sessions", std::vector<std::string>{"ses_1"}}}},
      {"duplicates kept",
       {{"agents", "agt_a"}, {"agents", "agt_a"}},
       "registry.agents",
       "",
       Detail{{"agents", std::vector<std::string>{"agt_a", "agt_a"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Touched t;
    EXPECT_TRUE(t.Empty());
    for (const auto& [cat, id] : c.adds) t.Add(cat, id);
    EXPECT_FALSE(t.Empty());
    Change ch = t.ToChange("registry");
    EXPECT_EQ(ch.kind, c.kind);
    EXPECT_EQ(ch.entity, c.entity);
    // ToChange leaves the revision and the receipt at their defaults; a caller that wants them
    // sets them afterwards.
    EXPECT_EQ(ch.rev, 0);
    EXPECT_EQ(ch.receipt, nullptr);
    EXPECT_EQ(ch.detail, c.detail);
  }
  Touched t;
  // Added against the order of the names, so the result below can only come from sorting.
  t.Add("sessions", "s");
  t.Add("agents", "a");
  EXPECT_EQ(t.Categories(), (std::vector<std::string>{"agents", "sessions"}));
}

TEST(Journal, RowEncodesWithItsKeys) {
  Row r;
  r.seq = 7;
  // The JSON form drops trailing zeros, so 120000000 nanoseconds read .12, unlike the nine digits
  // stored in the table.
  r.at = FromCivil(2026, 5, 1, 9, 30, 0, 120000000);
  r.kind = "registry.update";
  r.by = "cli";
  auto plain = json::Encode(r);
  ASSERT_TRUE(plain.has_value());
  // The empty entity, the zero revision and the empty detail are left out; the second half sets
  // all three and finds them in field order.
  EXPECT_EQ(*plain,
            "{\"seq\":7,\"at\":\"2026-05-01T09:30:00.12Z\",\"kind\":\"registry.update\",\"by\":\"cli\"}");
  r.entity = "agt_a";
  r.entity_rev = 3;
  r.detail = json::Raw{"{\"a\":1}"};
  EXPECT_EQ(*json::Encode(r),
            "{\"seq\":7,\"at\":\"2026-05-01T09:30:00.12Z\",\"kind\":\"registry.update\","
            "\"entity\":\"agt_a\",\"entity_rev\":3,\"by\":\"cli\",\"detail\":{\"a\":1}}");
}

// ---- ageing ----

class PruneTest : public JournalTest {
 protected:
  // Uses Append directly, so a row can carry any time without a change to agents. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void AppendAt(Time at) {
    auto tx = db_->BeginImmediate();
    ASSERT_TRUE(tx);
    Exec ex = Exec::Prepared(*db_);
    Change ch;
    ch.kind = "registry.update";
    ASSERT_TRUE(Append(ex, at, ch));
    ASSERT_TRUE(tx->Commit());
  }
  std::vector<int64_t> Seqs() {
    std::vector<int64_t> out;
    auto rows = Read(*db_, 0, 1000);
    EXPECT_TRUE(rows.has_value());
    for (const Row& r : *rows) out.push_back(r.seq);
    return out;
  }
};

TEST_F(PruneTest, AllRowsOldKeepsTheNewestAndRecordsTheAgeing) {
  const Time now = FromCivil(2026, 5, 1);
  // The horizon is 1 April. None of the three rows is inside it, so the bound falls back to the
  // newest seq, 3: rows 1 and 2 go, 3 stays, and the record of the ageing becomes 4.
  for (int d : {40, 35, 31}) AppendAt(now - d * 24 * kHour);
  auto n = Prune(*db_, now, "registry.pruned");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Seqs(), (std::vector<int64_t>{3, 4}));
  auto rows = *Read(*db_, 3, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "registry.pruned");
  EXPECT_EQ(rows[0].detail.bytes, "{\"pruned\":2}");
  // The record carries the time given to Prune, not the clock's.
  EXPECT_EQ(rows[0].at, now);
}

TEST_F(PruneTest, RowsBeforeTheFirstRecentOneGo) {
  const Time now = FromCivil(2026, 5, 1);
  // Seqs 1 to 5 are 45, 31, 29, 40 and 1 days old. The first inside 30 days is 3, so two rows go
  // and the record gets seq 6.
  for (int d : {45, 31, 29, 40, 1}) AppendAt(now - d * 24 * kHour);  // out of time order
  EXPECT_EQ(*Prune(*db_, now, "registry.pruned"), 2);
  // Row 4 is old but comes after the first recent row (3), so it stays.
  EXPECT_EQ(Seqs(), (std::vector<int64_t>{3, 4, 5, 6}));
  // Nothing old at the front any more: no second ageing row.
  EXPECT_EQ(*Prune(*db_, now, "registry.pruned"), 0);
  EXPECT_EQ(*Last(*db_), 6);
}

TEST_F(PruneTest, RecentOrEmptyJournalIsLeftAlone) {
  const Time now = FromCivil(2026, 5, 1);
  // An empty table has no oldest row, which ends Prune early just as a recent one does in the
  // second half.
  EXPECT_EQ(*Prune(*db_, now, "registry.pruned"), 0);
  AppendAt(now - 29 * 24 * kHour);
  EXPECT_EQ(*Prune(*db_, now, "registry.pruned"), 0);
  EXPECT_EQ(Seqs(), (std::vector<int64_t>{1}));
}

// ---- the backup before the first journal ----

TEST(Journal, BackupBeforeFirstCopiesAPreJournalDatabaseOnce) {
  TempDir dir;
  const std::string path = dir.Sub("outputs.db");
  const std::string bak = path + ".before-journal.bak";
  {
    // An empty database is not copied, and gets its journal then, so no
    // later opener copies it as its migrations fill it.
    const std::string empty = dir.Sub("empty.db");
    auto fresh = store::Db::Open(empty);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(BackupBeforeFirst(**fresh, empty));
    EXPECT_EQ(*(*fresh)->QueryInt64("SELECT count(*) FROM sqlite_schema WHERE name = 'journal'"), 1);
    ASSERT_TRUE((*fresh)->Exec("CREATE TABLE entries(k, v); INSERT INTO entries VALUES(1, 2);"));
    // The file now has a table of its own as well, and only the journal made by the first call
    // keeps it from being copied.
    ASSERT_TRUE(BackupBeforeFirst(**fresh, empty));
    EXPECT_FALSE(std::filesystem::exists(empty + ".before-journal.bak"));
  }
  {
    auto old = store::Db::Open(path);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE((*old)->Exec("CREATE TABLE entries(k, v); INSERT INTO entries VALUES(1, 2);"));
    ASSERT_TRUE(BackupBeforeFirst(**old, path));
    ASSERT_TRUE(std::filesystem::exists(bak));
    EXPECT_EQ(*(*old)->QueryInt64("SELECT count(*) FROM sqlite_schema WHERE name = 'journal'"), 0)
        << "the file itself is not written";
  }
  {
    auto copy = store::Db::Open(bak, store::StoreOptions(true));
    ASSERT_TRUE(copy.has_value());
    // The copy holds the row inserted before the call, so it is the data that was saved and not
    // just an empty file.
    EXPECT_EQ(*(*copy)->QueryInt64("SELECT count(*) FROM entries"), 1);
  }
  // An existing backup is never overwritten, and a journalled file is left alone.
  kesh::testing::WriteFile(bak, "kept");
  // The backup now holds a marker text, which a new copy would replace. The database still has no
  // journal, so this call does get as far as the copying step.
  auto db = store::Db::Open(path);
  ASSERT_TRUE(BackupBeforeFirst(**db, path));
  EXPECT_EQ(kesh::testing::ReadFile(bak), "kept");
  // Removed so that its absence after the last call proves that the journalled file was not
  // copied.
  std::filesystem::remove(bak);
  ASSERT_TRUE(Ensure(**db));
  ASSERT_TRUE(BackupBeforeFirst(**db, path));
  EXPECT_FALSE(std::filesystem::exists(bak));
}

// A journalled file is settled without the write lock: an open beside a
// process in the middle of a write does not wait for it.
TEST(Journal, BackupBeforeFirstOnAJournalledFileTakesNoWriteLock) {
  TempDir dir;
  const std::string path = dir.Sub("registry.db");
  auto writer = store::Db::Open(path, store::StoreOptions());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(Ensure(**writer));
  // Holds the write lock from one connection until the ROLLBACK at the end, as a process in the
  // middle of a write would.
  ASSERT_TRUE((*writer)->Exec("BEGIN IMMEDIATE"));
  store::OpenOptions impatient = store::StoreOptions();
  // With no time to wait, a call that needs the lock fails at once, so success below means that it
  // was not asked for.
  impatient.busy_timeout = std::chrono::milliseconds(0);
  auto opener = store::Db::Open(path, impatient);
  ASSERT_TRUE(opener.has_value()) << opener.error().text();
  EXPECT_TRUE(BackupBeforeFirst(**opener, path));
  // A file without a journal still decides under the lock, so it waits.
  const std::string bare = dir.Sub("bare.db");
  auto bare_writer = store::Db::Open(bare, store::StoreOptions());
  ASSERT_TRUE(bare_writer.has_value());
  // One table and no journal: the lock-free way out does not apply, and the opener has to ask for
  // the lock held here.
  ASSERT_TRUE((*bare_writer)->Exec("CREATE TABLE entries(k); BEGIN IMMEDIATE"));
  auto bare_opener = store::Db::Open(bare, impatient);
  ASSERT_TRUE(bare_opener.has_value()) << bare_opener.error().text();
  EXPECT_FALSE(BackupBeforeFirst(**bare_opener, bare));
  ASSERT_TRUE((*writer)->Exec("ROLLBACK"));
  ASSERT_TRUE((*bare_writer)->Exec("ROLLBACK"));
}

TEST(Journal, EnsureCreatesBothTablesWithTheirColumns) {
  TempDir dir;
  auto db = store::Db::Open(dir.Sub("w.db"));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(Ensure(**db));
  ASSERT_TRUE(Ensure(**db));  // again: nothing to do
  auto cols = [&](const std::string& table) {
    std::string out;
    // One line per column: name, type, not-null flag, default and place in the primary key. A
    // column without a default gives empty text, hence the two spaces in a row in the expected
    // lines.
    auto st = (*db)->Prepare("SELECT name, type, \"notnull\", COALESCE(dflt_value, ''), pk "
                             "FROM pragma_table_info(?) ORDER BY cid");
    st->Bind(1, table);
    while (*st->Step())
      out += st->Text(0) + " " + st->Text(1) + " " + st->Text(2) + " " + st->Text(3) + " " +
             st->Text(4) + "\n";
    return out;
  };
  // seq shows 0 for not-null because SQLite reports only a declared NOT NULL here, not what a
  // primary key implies. Defaults come back as SQL text, so an empty string appears as two quotes.
  EXPECT_EQ(cols("journal"),
            "seq INTEGER 0  1\nat TEXT 1  0\nkind TEXT 1  0\nentity TEXT 1 '' 0\n"
            "entity_rev INTEGER 1 0 0\nby TEXT 1  0\ndetail TEXT 1 '' 0\n");
  EXPECT_EQ(cols("receipts"),
            "command_id TEXT 0  1\nclient_id TEXT 1 '-' 0\nverb TEXT 1  0\nrequest_hash TEXT 1  0\n"
            "outcome TEXT 1  0\nat TEXT 1  0\nresult TEXT 1 '' 0\n");
}

}  // namespace
}  // namespace kesh::journal
