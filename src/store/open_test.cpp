/*
 * Opens a small store at schema version 2 through both entry points and checks which steps run and
 * how refusals are worded. ThingSpec counts the preparations, and SetVersion rewrites the recorded
 * version between opens to make the file look newer or older than the build. The first test relies
 * on the default version check, the second replaces it with a check of its own.
 */
#include "store/open.h"

#include <gtest/gtest.h>

#include "store/pool.h"
#include "store/schema.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::TempDir;

constexpr Sentinel kOpenTestFuture{"thing: the file is from a newer build", Code::kFailedPrecondition};

// Can run again on a prepared file: the table is created only if absent, and a second insert of
// version 2 is ignored.
Status PrepareThing(Db& db) {
  return db.Exec(
      "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
      "INSERT OR IGNORE INTO schema_version VALUES (2, 'x')");
}

// A store at version 2; counts each kind of preparation.
StoreSpec ThingSpec(int* prepared, int* pooled) {
  // The lambdas below keep the raw counter pointers, so the counters must outlive the spec and its
  // copies.
  StoreSpec spec{.component = "thing", .version = 2, .future = &kOpenTestFuture};
  spec.prepare = [prepared](Db& db) -> Status {
    ++*prepared;
    return PrepareThing(db);
  };
  spec.prepare_pool = [pooled](Pool& pool) -> Status {
    ++*pooled;
    // The lease ends with this lambda, so the connection is back in the pool before the caller
    // closes it.
    KESH_ASSIGN_OR_RETURN(Pool::Lease lease, pool.Acquire());
    return PrepareThing(*lease);
  };
  return spec;
}

// Deletes the old rows first, so the given version is the only one on record, even when it is
// lower than before.
void SetVersion(const std::string& path, int version) {
  auto db = Db::Open(path, StoreOptions());
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Exec("DELETE FROM schema_version"));
  ASSERT_TRUE((*db)->Run("INSERT INTO schema_version VALUES (?, 'x')", version));
}

TEST(OpenStore, BothKindsPrepareWritableAndCheckReadOnlyHandles) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "connection");
    TempDir dir;
    const std::string path = dir.Sub("thing.db");
    int prepared = 0, pool_prepared = 0;
    const StoreSpec spec = ThingSpec(&prepared, &pool_prepared);
    // Returns only a Status, so one body of checks serves both kinds of handle. Each call closes
    // what it opened, which leaves the file free for SetVersion.
    auto open = [&](bool read_only) -> Status {
      if (pooled) {
        KESH_ASSIGN_OR_RETURN(std::unique_ptr<Pool> p, OpenPooledStore(path, read_only, spec, 2));
        return p->Close();
      }
      KESH_ASSIGN_OR_RETURN(std::unique_ptr<Db> db, OpenStore(path, read_only, spec));
      return db->Close();
    };
    ASSERT_TRUE(open(false));
    // Each kind must run its own preparation and leave the other's counter at 0.
    EXPECT_EQ(prepared, pooled ? 0 : 1);
    EXPECT_EQ(pool_prepared, pooled ? 1 : 0);
    // The file is at version 2, the same as the spec, so the read-only check passes.
    ASSERT_TRUE(open(true));

    SetVersion(path, 3);
    Status newer = open(true);
    ASSERT_FALSE(newer);
    // Is looks through the wrapped errors, so the sentinel is found although the text starts with
    // the store's own wording.
    EXPECT_TRUE(Is(newer.error(), kErrNewerSchema));
    EXPECT_TRUE(newer.error().text().starts_with("thing: the file is from a newer build: " + path +
                                                 " is at schema version 3 and this Kesh understands version 2"))
        << newer.error().text();
    SetVersion(path, 1);
    Status older = open(true);
    ASSERT_FALSE(older);
    EXPECT_NE(older.error().text().find("a read-only handle will not migrate it"), std::string::npos)
        << older.error().text();
  }
}

TEST(OpenStore, ReadOnlyHandlesTakeTheStoresCheckAndWording) {
  TempDir dir;
  const std::string path = dir.Sub("thing.db");
  int prepared = 0, pooled = 0;
  StoreSpec spec = ThingSpec(&prepared, &pooled);
  // The returned handle is a temporary and is gone by the end of this statement; only the prepared
  // file is needed.
  ASSERT_TRUE(OpenStore(path, false, spec));
  // The default check would refuse version 1 against the spec's 2, so both opens below succeed
  // only if spec.check takes its place.
  SetVersion(path, 1);
  int checked = 0;
  spec.check = [&](Db& db, const std::string& at) -> Status {
    ++checked;
    EXPECT_EQ(at, path);
    // An older file is this store's to read.
    auto v = db.QueryInt64("SELECT MAX(version) FROM schema_version");
    if (!v) return Fail(std::move(v).error());
    return Ok();
  };
  spec.says_read_only = true;
  auto pool = OpenPooledStore(path, true, spec, 2);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_TRUE((*pool)->Close());
  auto db = OpenStore(path, true, spec);
  ASSERT_TRUE(db) << db.error().text();
  // One check for the pool and one for the single connection; the pool's limit of 2 does not add
  // another.
  EXPECT_EQ(checked, 2);

  // No file exists here, so the failure comes from the open step, the one whose error carries the
  // "opening" prefix with " read-only" added.
  const std::string missing = dir.Sub("missing.db");
  for (bool pooled_open : {false, true}) {
    SCOPED_TRACE(pooled_open ? "pool" : "connection");
    std::string text;
    if (pooled_open) {
      auto p = OpenPooledStore(missing, true, spec, 2);
      ASSERT_FALSE(p);
      text = p.error().text();
    } else {
      auto d = OpenStore(missing, true, spec);
      ASSERT_FALSE(d);
      text = d.error().text();
    }
    EXPECT_TRUE(text.starts_with("thing: opening " + missing + " read-only: ")) << text;
  }
}

}  // namespace
}  // namespace kesh::store
