#include "outputs/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/db.h"
#include "store/files.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

struct Notes {
  std::vector<std::string> lines;
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

StoreSeams SeamsFor(const Clock* clock, Notes* notes) {
  StoreSeams s;
  s.clock = clock;
  s.notice = [notes](std::string_view l) { notes->lines.emplace_back(l); };
  return s;
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::unique_ptr<store::Db> Raw(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions(false));
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

int64_t Count(store::Db& db, const std::string& sql) {
  auto n = db.QueryInt64(sql);
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : -1;
}

std::string MetaValue(store::Db& db, const std::string& key) {
  auto st = db.Prepare("SELECT value FROM meta WHERE key = ?");
  EXPECT_TRUE(st);
  st->Bind(1, key);
  auto row = st->Step();
  if (!row || !*row) return "<none>";
  return st->Text(0);
}

Ref<Detected> Det(const std::string& id, const std::string& ref) {
  auto d = std::make_shared<Detected>();
  d->ID = id;
  d->Kind = "file";
  d->Ref = ref;
  d->Session = "s1";
  return d;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.Sub("state");
  FakeClock clock;
  Notes notes;

  std::unique_ptr<Store> Writable(std::vector<OpenOption> opts = {}) {
    auto s = Store::Open(dir, std::move(opts), SeamsFor(&clock, &notes));
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }
};

TEST_F(StoreTest, FirstOpenMakesSchemaMetaAndPrivateFolder) {
  // A fraction with trailing zeros shows that stored times drop them.
  clock.Set(FromUnix(1767225600, 250000000));
  auto s = Writable();
  auto snap = s->Snapshot();
  ASSERT_EQ(s->ReadFailed(), "");
  EXPECT_EQ(snap->Version, 4);
  ASSERT_TRUE(snap->Detected.has_value());

  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto db = Raw(s->Path());
  EXPECT_EQ(Count(*db, "SELECT MAX(version) FROM schema_version"), 1);
  for (const char* t : {"schema_version", "meta", "entries", "journal", "receipts"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Count(*db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                     "name='") + t + "'"),
              1);
  }
  EXPECT_EQ(MetaValue(*db, "version"), "4");
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'rev:%' AND value = '1'"), 34);
  EXPECT_EQ(MetaValue(*db, "imported"), "2026-01-01T00:00:00.25Z");
  auto applied = db->Prepare("SELECT applied_at FROM schema_version WHERE version = 1");
  ASSERT_TRUE(applied);
  auto row = applied->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(applied->Text(0), "2026-01-01T00:00:00.25Z");
  EXPECT_EQ(MetaValue(*db, "rename_pending"), "<none>");
  EXPECT_EQ(s->Degraded(), "");
}

TEST_F(StoreTest, ImportsLegacyFileAndMovesItOnce) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileText(dir + "/outputs.json",
                R"({"version":4,"announced":{},"detected":{"d1":{"id":"d1","kind":"file","ref":"a.go","session":"s1"}}})");
  {
    auto s = Writable();
    auto snap = s->Snapshot();
    ASSERT_EQ(s->ReadFailed(), "");
    ASSERT_TRUE(snap->Detected && snap->Detected->contains("d1"));
    EXPECT_EQ(snap->Detected->at("d1")->Ref, "a.go");
    ASSERT_TRUE(s->Close());
  }
  EXPECT_FALSE(Exists(dir + "/outputs.json"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/outputs.json.premigration").c_str(), &st), 0);
  EXPECT_EQ(FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), clock.Now());
  auto db = Raw(dir + "/outputs.db");
  EXPECT_EQ(MetaValue(*db, "rename_pending"), "<none>");
  std::string imported = MetaValue(*db, "imported");

  clock.Advance(kHour);
  auto again = Writable();
  EXPECT_EQ(again->Snapshot()->Detected->size(), 1u);
  EXPECT_EQ(MetaValue(*db, "imported"), imported);
  EXPECT_TRUE(Exists(dir + "/outputs.json.premigration"));
}

TEST_F(StoreTest, FailedRenameKeepsPendingAndIsRetried) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileText(dir + "/outputs.json", R"({"version":4})");
  // Old enough for the sweep: it must not run while the rename is pending.
  WriteFileText(dir + "/outputs.json.premigration", "old");
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/outputs.json.premigration").c_str(), old, 0), 0);
  StoreSeams seams = SeamsFor(&clock, &notes);
  seams.rename = [](const std::string&, const std::string&) { return EACCES; };
  {
    auto s = Store::Open(dir, {}, seams);
    ASSERT_TRUE(s);
    (void)(*s)->Snapshot();
    ASSERT_EQ((*s)->ReadFailed(), "");
  }
  std::string all = notes.All();
  EXPECT_NE(all.find("kesh: imported " + dir + "/outputs.json but could not rename it to " + dir +
                     "/outputs.json.premigration"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("the rename is tried again at the next open"), std::string::npos);
  EXPECT_TRUE(Exists(dir + "/outputs.json"));
  EXPECT_TRUE(Exists(dir + "/outputs.json.premigration")) << "the sweep ran";
  {
    auto db = Raw(dir + "/outputs.db");
    EXPECT_EQ(MetaValue(*db, "rename_pending"), "1");
  }
  ASSERT_EQ(::unlink((dir + "/outputs.json.premigration").c_str()), 0);
  auto s = Writable();
  (void)s->Snapshot();
  EXPECT_FALSE(Exists(dir + "/outputs.json"));
  EXPECT_TRUE(Exists(dir + "/outputs.json.premigration"));
  auto db = Raw(dir + "/outputs.db");
  EXPECT_EQ(MetaValue(*db, "rename_pending"), "<none>");
}

TEST_F(StoreTest, TextFileIsMovedAsideAndRebuilt) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken);
    TempDir t;
    std::string d = t.Sub("state");
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    WriteFileText(d + "/outputs.db", "hello");
    if (taken) WriteFileText(d + "/outputs.db.corrupt", "earlier");
    Notes n;
    auto s = Store::Open(d, {}, SeamsFor(&clock, &n));
    ASSERT_TRUE(s);
    auto snap = (*s)->Snapshot();
    EXPECT_EQ((*s)->ReadFailed(), "");
    EXPECT_EQ((*s)->Degraded(), "outputs.db was not a database and was rebuilt");
    std::string aside = d + "/outputs.db.corrupt";
    if (taken) aside += "." + FormatLayout(clock.Now(), "20060102T150405Z");
    std::ifstream in(aside);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "hello");
    EXPECT_NE(n.All().find("kesh: the old file is at " + aside + "\n"), std::string::npos) << n.All();
    EXPECT_NE(n.All().find("is not a readable outputs store"), std::string::npos);
  }
}

TEST_F(StoreTest, FailedMoveAsideFailsTheOpenWithoutClaimingIt) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileText(dir + "/outputs.db", "hello");
  StoreSeams seams = SeamsFor(&clock, &notes);
  seams.move_aside = [](const std::string& path, Time) -> Result<std::string> {
    return Fail(Code::kPermissionDenied, "rename " + path + ": permission denied");
  };
  auto s = Store::Open(dir, {}, seams);
  ASSERT_TRUE(s);
  auto st = (*s)->Update([](State&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("permission denied"), std::string::npos) << st.error().text();
  EXPECT_EQ(notes.All().find("the old file is at"), std::string::npos) << notes.All();
  EXPECT_NE((*s)->Degraded(), "outputs.db was not a database and was rebuilt");
}

TEST_F(StoreTest, AOneShotProcessLeavesAnUnreadableFileInPlace) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileText(dir + "/outputs.db", "hello");
  store::SetQuarantineAllowed(false);
  auto s = Writable();
  auto st = s->Update([](State&) {});
  store::SetQuarantineAllowed(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("outputs: " + dir + "/outputs.db is not a readable outputs "
                                   "store ("),
            std::string::npos)
      << st.error().text();
  EXPECT_NE(st.error().text().find("); it is left as it is, since only the Kesh daemon moves a "
                                   "store aside"),
            std::string::npos)
      << st.error().text();
  EXPECT_FALSE(Exists(dir + "/outputs.db.corrupt"));
  std::ifstream in(dir + "/outputs.db");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "hello");
}

TEST_F(StoreTest, DatabaseLookingFileIsKept) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string header("SQLite format 3\0", 16);
  WriteFileText(dir + "/outputs.db", header + std::string(200, 'x'));
  auto s = Writable();
  auto st = s->Update([](State&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("it looks like a database, so it is being kept as it is"),
            std::string::npos)
      << st.error().text();
  EXPECT_FALSE(Exists(dir + "/outputs.db.corrupt"));
}

TEST_F(StoreTest, NewerSchemaIsRefusedByBothKinds) {
  { (void)Writable()->Snapshot(); }
  {
    auto db = Raw(dir + "/outputs.db");
    ASSERT_TRUE(db->Exec("INSERT INTO schema_version(version, applied_at) VALUES (2, 'x')"));
  }
  auto w = Writable();
  auto st = w->Update([](State&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSchemaFromTheFuture));
  EXPECT_EQ(st.error().text(),
            "the outputs database was written by a newer Kesh: it is at schema version 2 and this "
            "Kesh understands version 1 — upgrade Kesh before opening it");

  auto r = Store::NewReader(dir, SeamsFor(&clock, &notes));
  auto rs = r->Journal(0, 10);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(Is(rs.error(), kErrSchemaFromTheFuture));
  EXPECT_EQ(rs.error().text(), "the outputs database was written by a newer Kesh: " + dir +
                                   "/outputs.db is at schema version 2 and this Kesh understands "
                                   "version 1");
  EXPECT_FALSE(Exists(dir + "/outputs.db.corrupt"));
}

TEST_F(StoreTest, ReaderRefusesUnmigratedFile) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  {
    auto db = Raw(dir + "/outputs.db");
    ASSERT_TRUE(db->Exec("CREATE TABLE schema_version(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"));
  }
  auto r = Store::NewReader(dir, SeamsFor(&clock, &notes));
  (void)r->Snapshot();
  EXPECT_NE(r->ReadFailed().find("is at schema version 0 and this Kesh writes version 1 — a "
                                 "read-only handle will not migrate it; run any `kesh` command "
                                 "that writes first"),
            std::string::npos)
      << r->ReadFailed();
}

TEST_F(StoreTest, ReaderWithoutFileCreatesNothing) {
  auto r = Store::NewReader(dir, SeamsFor(&clock, &notes));
  auto snap = r->Snapshot();
  EXPECT_EQ(snap->Version, 4);
  EXPECT_EQ(r->ReadFailed(), "outputs: no outputs.db on this machine yet (" + dir + "/outputs.db)");
  auto seq = r->LastJournalSeq();
  ASSERT_FALSE(seq);
  EXPECT_TRUE(Is(seq.error(), kErrNoStore));
  EXPECT_FALSE(Exists(dir));
  auto up = r->Update([](State&) {});
  ASSERT_FALSE(up);
  EXPECT_TRUE(Is(up.error(), kErrReadOnly));
}

TEST_F(StoreTest, OpenShelvesOption) {
  auto s = Store::Open(dir, {Shelves({"announced", "announced", "prs"})});
  ASSERT_TRUE(s);
  auto bad = Store::Open(dir, {Shelves({"nope"})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "outputs: there is no shelf \"nope\"");
  auto up = (*s)->Update([](State& st) { st.Mark("detected", "x"); });
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(),
            "outputs: a mutation marked shelf \"detected\", which this store was not opened for "
            "(it holds announced, prs)");
}

TEST_F(StoreTest, VerifyEnvironment) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"0", false}, {"", false}, {"1", true}, {"00", true}, {"yes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir t;
    kesh::testing::ScopedEnv env(std::string(kVerifyEnv), c.value);
    auto s = Store::Open(t.Sub("state"));
    ASSERT_TRUE(s);
    // An unmarked change after Declare is caught only in verify mode.
    auto st = (*s)->Update([](State& st) {
      st.Declare();
      (*st.Detected)["k"] = Det("k", "a");
    });
    EXPECT_EQ(!st.has_value(), c.on) << (st ? "" : st.error().text());
  }
}

}  // namespace
}  // namespace kesh::outputs
