/*
 * Checks how a store keeps its in-memory state in step with the database: what a snapshot reloads,
 * what an update writes, and which tables are shared between one published state and the next.
 * Most tests take a snapshot, change something through the same handle, another process or a raw
 * connection, and compare the next snapshot with the first by pointer as well as by content.
 * Pointer equality is the point of many checks, since a needless copy or reload would pass a
 * comparison of contents. Raw connections also count rows, to show what really reached the file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "outputs/store.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

// Calls with the same arguments make distinct objects with equal contents, which the "marked but
// equal" case depends on.
Ref<Detected> LDet(const std::string& id, const std::string& ref = "a.go") {
  auto d = std::make_shared<Detected>();
  d->ID = id;
  d->Kind = "file";
  d->Ref = ref;
  return d;
}

Ref<PRState> LPR(const std::string& url, const std::string& state) {
  auto p = std::make_shared<PRState>();
  p->URL = url;
  p->State = state;
  return p;
}

// Counts over a connection of its own, so it sees what was committed and not what a handle holds
// in memory. The query must yield one integer, which is why callers cast the text values of meta.
// A failed query gives -1, which no count can equal.
int64_t RowCount(const std::string& path, const std::string& sql) {
  auto db = store::Db::Open(path, store::StoreOptions(true));
  EXPECT_TRUE(db);
  auto n = (*db)->QueryInt64(sql);
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : -1;
}

// Each handle made here is a separate store with its own memory over the same folder. The clock
// belongs to the fixture and so outlives the handles, which point to it.
class StoreLoadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.Sub("state");
  FakeClock clock;

  std::unique_ptr<Store> Handle(std::vector<OpenOption> opts = {}) {
    StoreSeams seams;
    seams.clock = &clock;
    seams.notice = [](std::string_view) {};
    auto s = Store::Open(dir, std::move(opts), seams);
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }

  // A store with one detected entry, past its first repair.
  std::unique_ptr<Store> Filled() {
    auto s = Handle();
    EXPECT_TRUE(s->Update([](State& st) {
      (*st.Detected)["d1"] = LDet("d1");
      st.Mark("detected", "d1");
    }));
    return s;
  }
};

TEST_F(StoreLoadTest, OtherProcessWriteReloadsOnlyThatShelf) {
  auto s = Filled();
  auto before = s->Snapshot();
  // The counter runs over the handle's life, so tests compare against a starting value rather than
  // a fixed number.
  int64_t full = s->Loads().full;

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens its own store, since an SQLite connection must not be carried across a fork.
  // It leaves through _exit so that the parent's fixtures and test machinery are not torn down a
  // second time, and reports success only by its exit status.
  if (pid == 0) {
    auto other = Store::Open(dir);
    bool ok = other && (*other)->Update([](State& st) {
      (*st.PRs)["https://github.com/o/r/pull/1"] = LPR("https://github.com/o/r/pull/1", "open");
      st.Mark("prs", "https://github.com/o/r/pull/1");
    }).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto after = s->Snapshot();
  EXPECT_NE(after, before);
  EXPECT_EQ(s->Loads().full, full);
  // The other process raised only the revision of "prs", so that shelf alone is read again and the
  // count of full loads stands still.
  EXPECT_EQ(s->Loads().shelves, std::vector<std::string>{"prs"});
  ASSERT_TRUE(after->PRs && after->PRs->size() == 1);
  ASSERT_TRUE(after->pr_keys.has_value());
  EXPECT_FALSE(after->pr_keys->empty());
  // Unchanged shelves are not decoded again, nor copied: the new state holds
  // the very tables of the one before.
  EXPECT_EQ(after->Detected->at("d1"), before->Detected->at("d1"));
  for (const Shelf* sh : outputs::Shelves()) {
    SCOPED_TRACE(std::string(sh->Name()));
    if (sh->Name() == "prs") {
      EXPECT_NE(sh->TableOf(*after), sh->TableOf(*before));
    } else {
      EXPECT_EQ(sh->TableOf(*after), sh->TableOf(*before));
    }
  }
  // The index is derived from "prs", so it is built anew with the table instead of being changed
  // in place; the older state keeps its own empty one.
  EXPECT_NE(after->pr_keys.get(), before->pr_keys.get());
  EXPECT_TRUE(before->PRs->empty()) << "a published state changed";
  EXPECT_TRUE(before->pr_keys->empty()) << "a published index changed";
  // With no write in between, the snapshot is the very same object.
  EXPECT_EQ(s->Snapshot(), after);
}

TEST_F(StoreLoadTest, AnUpdateRepublishesOnlyTheTableItChanged) {
  auto s = Handle();
  ASSERT_TRUE(s->Update([](State& st) {
    (*st.PRs)["https://github.com/o/r/pull/1"] = LPR("https://github.com/o/r/pull/1", "open");
    st.Mark("prs", "https://github.com/o/r/pull/1");
    (*st.Detected)["d1"] = LDet("d1");
    st.Mark("detected", "d1");
  }));
  // One more update settles the objects the first one handed to readers.
  ASSERT_TRUE(s->Update([](State&) {}));
  auto before = s->Snapshot();
  ASSERT_FALSE(before->pr_keys->empty());

  ASSERT_TRUE(s->Update([](State& st) {
    (*st.Detected)["d2"] = LDet("d2", "b.go");
    st.Mark("detected", "d2");
  }));
  auto after = s->Snapshot();
  ASSERT_NE(after, before);
  EXPECT_EQ(after->Detected->size(), 2u);
  EXPECT_EQ(before->Detected->size(), 1u) << "a published state changed";
  // The table that changed is a new one, while every other shelf must still share its table with
  // the state before.
  for (const Shelf* sh : outputs::Shelves()) {
    SCOPED_TRACE(std::string(sh->Name()));
    if (sh->Name() == "detected") {
      EXPECT_NE(sh->TableOf(*after), sh->TableOf(*before));
    } else {
      EXPECT_EQ(sh->TableOf(*after), sh->TableOf(*before));
    }
  }
  // "prs" did not change, so neither did its indexes.
  EXPECT_EQ(after->pr_keys.get(), before->pr_keys.get());
  EXPECT_EQ(after->pr_twins.get(), before->pr_twins.get());
}

// The raw insert moves SQLite's data_version for the store's connection but raises no shelf's
// revision. The store then knows that something changed but not where, so it falls back to reading
// everything.
TEST_F(StoreLoadTest, DataVersionMoveWithoutRevisionLoadsInFull) {
  auto s = Filled();
  (void)s->Snapshot();
  int64_t full = s->Loads().full;
  {
    auto db = store::Db::Open(s->Path(), store::StoreOptions(false));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO receipts(command_id, verb, request_hash, outcome, at) "
                            "VALUES('c', 'v', 'h', 'applied', 'x')"));
  }
  (void)s->Snapshot();
  EXPECT_EQ(s->Loads().full, full + 1);
  // A full load names no single shelves.
  EXPECT_TRUE(s->Loads().shelves.empty());
}

TEST_F(StoreLoadTest, UpdatesWriteOnlyWhatChanged) {
  auto s = Filled();
  // One more update settles the objects the first one handed to readers.
  ASSERT_TRUE(s->Update([](State&) {}));
  // Baselines for the cases below: the published state, the number of journal rows and the
  // revision of "detected". None of the three may move.
  auto pub = s->Snapshot();
  std::string db = s->Path();
  int64_t rows = RowCount(db, "SELECT COUNT(*) FROM journal");
  int64_t rev = RowCount(db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev:detected'");

  struct Case {
    const char* name;
    ChangeFn fn;
  } cases[] = {
      {"nothing, unmarked", [](State&) {}},
      {"nothing, declared", [](State& st) { st.Declare(); }},
      {"marked but equal", [](State& st) {
         (*st.Detected)["d1"] = LDet("d1");
         // The new object has the same contents as the stored one, so a mark alone is not taken as
         // a change; the values are compared.
         st.Mark("detected", "d1");
       }},
      {"marked absent key", [](State& st) { st.Mark("detected", "zz"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->Update(c.fn));
    EXPECT_EQ(RowCount(db, "SELECT COUNT(*) FROM journal"), rows);
    EXPECT_EQ(RowCount(db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev:detected'"), rev);
    // The same pointer, so readers are not handed a new state for an update that changed nothing.
    EXPECT_EQ(s->Snapshot(), pub);
  }
}

TEST_F(StoreLoadTest, DeletingAMarkedKeyDropsRowAndPublishedKey) {
  auto s = Filled();
  auto before = s->Snapshot();
  // Steps is an optional shelf, absent until a mutation creates it, so it has to be emplaced
  // before an entry goes in.
  ASSERT_TRUE(s->Update([](State& st) {
    st.Steps.emplace();
    (*st.Steps)["st"] = std::make_shared<StepRecord>();
    st.Mark("steps", "st");
  }));
  ASSERT_TRUE(s->Snapshot()->Steps.has_value());
  // Removal is shown in two ways: erasing one key, and dropping a whole optional shelf. The key is
  // marked in both, as the mark is what leads the store to the row it must delete.
  ASSERT_TRUE(s->Update([](State& st) {
    st.Detected->erase("d1");
    st.Mark("detected", "d1");
    st.Steps.reset();
    st.Mark("steps", "st");
  }));
  auto after = s->Snapshot();
  EXPECT_FALSE(after->Detected->contains("d1"));
  EXPECT_TRUE(after->Detected.has_value()) << "an always-made shelf stays present";
  // Left without entries, an optional shelf is absent again, unlike "detected" above.
  EXPECT_FALSE(after->Steps.has_value());
  EXPECT_TRUE(before->Detected->contains("d1"));
  // Counts over all shelves, so the rows of "d1" and "st" are both gone.
  EXPECT_EQ(RowCount(s->Path(), "SELECT COUNT(*) FROM entries"), 0);
}

TEST_F(StoreLoadTest, PartialHandleRefusesWritesItCannotKnow) {
  (void)Filled();
  // Holds only "detected"; the temporary handle before it has already created the database and its
  // one entry.
  auto s = Handle({Shelves({"detected"})});
  auto marked = s->Update([](State& st) { st.Mark("prs", "x"); });
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().text(),
            "outputs: a mutation marked shelf \"prs\", which this store was not opened for (it "
            "holds detected)");
  // Here the mark is valid but the write is not: the mutation fills "prs" and marks only
  // "detected". The store notices the write itself, so a wrong mark cannot hide it.
  auto unmarked = s->Update([](State& st) {
    (*st.PRs)["x"] = LPR("x", "open");
    st.Mark("detected", "d2");
  });
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().text(),
            "outputs: a mutation wrote shelf \"prs\", which this store was not opened for (it "
            "holds detected) — it cannot know what that write would overwrite");
  auto bogus = s->Update([](State& st) { st.Mark("nope", "x"); });
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().text(), "outputs: a mutation marked \"nope\", which is not a shelf");
  // Nothing of the refused changes survives in memory.
  auto snap = s->Snapshot();
  // The refused mutations had already altered the state they were given, so an empty "prs" shows
  // that the alteration was undone.
  EXPECT_TRUE(snap->PRs->empty());
  EXPECT_EQ(snap->Detected->size(), 1u);
  // The export holds every shelf, also from a one-shelf handle.
  auto doc = s->ExportJSON();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_NE(doc->find("\n  \"detected\": {"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("\"version\": 4"), std::string::npos) << *doc;
}

TEST_F(StoreLoadTest, VerifyCatchesUnmarkedChangesAfterCommitting) {
  // Set before the store is made, because the constructor reads this variable once and a later
  // change would have no effect.
  kesh::testing::ScopedEnv env(std::string(kVerifyEnv), "1");
  auto s = Filled();
  auto st = s->Update([](State& st) {
    st.Declare();
    (*st.Detected)["d1"] = LDet("d1", "changed.go");
    (*st.Detected)["d2"] = LDet("d2");
    st.Mark("detected", "d2");
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("KESH_OUTPUTS_VERIFY=1: the store does not match the state "
                                   "after this Update — a mutation changed an entry without "
                                   "marking it (outputs/marks):\n  detected \"d1\" differs:\n    "
                                   "state: "),
            std::string::npos)
      << st.error().text();
  // The check runs after the commit, so an error from this update does not mean that nothing was
  // written: the marked "d2" is in the file.
  EXPECT_EQ(RowCount(s->Path(), "SELECT COUNT(*) FROM entries WHERE key = 'd2'"), 1);
  EXPECT_FALSE(Store::VerifyFailures().empty());

  auto many = s->Update([](State& st) {
    st.Declare();
    // Fifteen new unmarked entries and the still differing "d1" make 16 differences. The message
    // lists twelve and sums up the other 4.
    for (int i = 0; i < 15; ++i) (*st.Detected)["m" + std::to_string(i)] = LDet("m");
  });
  ASSERT_FALSE(many);
  // The earlier unmarked change is still there beside the fifteen.
  EXPECT_NE(many.error().text().find("\n  …and 4 more"), std::string::npos) << many.error().text();
}

TEST_F(StoreLoadTest, InjectedFaultServesLastGoodOnce) {
  auto s = Filled();
  auto good = s->Snapshot();
  s->InjectReadFault(Error(Code::kIoError, "disk on fire"));
  // The fault is used up by this one read. The caller gets the last good state instead of an
  // error, and must ask ReadFailed to learn that it is stale; the next read succeeds and clears
  // it.
  EXPECT_EQ(s->Snapshot(), good);
  EXPECT_EQ(s->ReadFailed(), "disk on fire");
  EXPECT_EQ(s->Degraded(), "disk on fire");
  EXPECT_EQ(s->Snapshot(), good);
  EXPECT_EQ(s->ReadFailed(), "");
}

TEST_F(StoreLoadTest, RevisionThatIsNoNumberRestartsAtOne) {
  auto s = Filled();
  {
    auto db = store::Db::Open(s->Path(), store::StoreOptions(false));
    ASSERT_TRUE(db);
    // Put in place from outside, since the store itself writes revisions as numbers.
    ASSERT_TRUE((*db)->Exec("UPDATE meta SET value = 'x' WHERE key = 'rev:scanned'"));
  }
  ASSERT_TRUE(s->Update([](State& st) {
    auto sc = std::make_shared<Scan>();
    sc->Session = "s";
    (*st.Scanned)["s"] = sc;
    st.Mark("scanned", "s");
  }));
  // An unreadable revision counts as none, so the next change to the shelf writes 1. The cast
  // would turn a leftover 'x' into 0, so 1 proves that the value was replaced.
  EXPECT_EQ(RowCount(s->Path(), "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev:scanned'"), 1);
  // Another handle sees the write, by shelf.
  auto other = Handle();
  EXPECT_EQ(other->Snapshot()->Scanned->size(), 1u);
}

}  // namespace
}  // namespace kesh::outputs
