/*
 * Runs the file helpers against real files in a temporary folder, one test per operation:
 * recognising a non-database, probing a path, moving a file aside and taking a one-time copy. The
 * move and copy tests each call their helper again once the target name is taken, since keeping
 * what is already there is the rule both must hold.
 */
#include "store/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The explicit length keeps the final NUL; built from the literal alone, the string would stop at
// 15 characters and the "header" case would fail.
const std::string kHeader("SQLite format 3\0", 16);

TEST(Files, NotADatabaseJudgesOnlyWhatItCanRead) {
  TempDir dir;
  {
    // The inner scope ends this connection before NotADatabase opens and closes the same file.
    auto db = Db::Open(dir.Sub("real.db"));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t(x)"));
  }
  struct Case {
    std::string name;
    std::string content;  // written unless "-" (no file)
    bool not_db;
  };
  const Case cases[] = {
      {"missing", "-", false},
      {"empty", "", false},
      {"text", "hello, this is a note and not a database", true},
      {"short", "SQLite", true},
      {"header-less-nul", kHeader.substr(0, 15), true},
      {"header", kHeader + "rest of a page", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty content still creates a file of zero bytes, which is what separates the "empty"
    // case from "missing".
    if (c.content != "-") WriteFile(dir.Sub(c.name), c.content);
    EXPECT_EQ(NotADatabase(dir.Sub(c.name)), c.not_db);
  }
  EXPECT_FALSE(NotADatabase(dir.Sub("real.db")));
  // A FIFO must not hang the check.
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  // The answer is false because the FIFO is not a regular file; no byte of it is read.
  EXPECT_FALSE(NotADatabase(dir.Sub("fifo")));
}

TEST(Files, ProbeSaysWhetherAPathCouldBeOpened) {
  TempDir tmp;
  WriteFile(tmp.Sub("db"), "x");
  struct Case {
    std::string path;
    int flags;
    std::optional<bool> want;  // none: an error worded as open's
  };
  // Both "missing" paths end in ENOENT and give false. The folder opened for writing gives EISDIR,
  // and "db/under" gives ENOTDIR because db is a regular file, so those two are errors.
  const std::vector<Case> cases = {
      {tmp.Sub("db"), O_RDWR, true},
      {tmp.Sub("db"), O_RDONLY, true},
      {tmp.Sub("missing"), O_RDWR, false},
      {tmp.Sub("missing/deeper"), O_RDONLY, false},
      {tmp.path(), O_RDWR, std::nullopt},
      {tmp.Sub("db/under"), O_RDONLY, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> got = Probe(c.path, c.flags);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // rfind with position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(got.error().text().rfind("open " + c.path + ": ", 0), 0u) << got.error().text();
    }
  }
}

TEST(Files, MoveAsideTakesTheCompanionsAndNeverOverwrites) {
  TempDir dir;
  const std::string path = dir.Sub("outputs.db");
  WriteFile(path, "not a db");
  WriteFile(path + "-wal", "wal");
  WriteFile(path + "-shm", "shm");
  Time now = FromCivil(2026, 5, 1, 9, 30, 0);

  auto first = MoveAside(path, now);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, path + ".corrupt");
  EXPECT_EQ(ReadFile(path + ".corrupt"), "not a db");
  EXPECT_EQ(ReadFile(path + ".corrupt-wal"), "wal");
  EXPECT_EQ(ReadFile(path + ".corrupt-shm"), "shm");
  EXPECT_FALSE(std::filesystem::exists(path));

  // The same time is passed again, but ".corrupt" is now taken, so 09:30:00 on 1 May 2026 becomes
  // the suffix 20260501T093000Z. This round has no companions, which must not make the move fail.
  WriteFile(path, "again");
  auto second = MoveAside(path, now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, path + ".corrupt.20260501T093000Z");
  EXPECT_EQ(ReadFile(*second), "again");
  EXPECT_EQ(ReadFile(path + ".corrupt"), "not a db");

  // Missing companions are skipped, but the missing file itself must surface as an error.
  auto none = MoveAside(dir.Sub("absent.db"), now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), Code::kNotFound);
}

TEST(Files, CopyOnceMakesOneWholeCopyAndKeepsAnExistingOne) {
  TempDir dir;
  auto db = Db::Open(dir.Sub("work.db"));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2);"));
  const std::string dest = dir.Sub("work.db.pre-14");

  auto made = CopyOnce(**db, dest);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(*made);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy of a store is as private as the store";
  {
    auto copy = Db::Open(dest, StoreOptions(true));
    ASSERT_TRUE(copy.has_value()) << copy.error().text();
    EXPECT_EQ(*(*copy)->QueryInt64("SELECT count(*) FROM t"), 2);
  }

  // The source now holds three rows, so the count of 2 read from dest below shows that the second
  // call left the first copy untouched.
  ASSERT_TRUE((*db)->Run("INSERT INTO t VALUES(3)"));
  auto again = CopyOnce(**db, dest);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto copy = Db::Open(dest, StoreOptions(true));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*(*copy)->QueryInt64("SELECT count(*) FROM t"), 2);

  // No temporary file is left beside it.
  int entries = 0;
  // A name such as "work.db.pre-14" has the extension ".pre-14", so only leftovers of the copy are
  // counted.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".tmp") ++entries;
  EXPECT_EQ(entries, 0);
}

}  // namespace
}  // namespace kesh::store
